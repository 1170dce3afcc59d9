#include "app/upgrade_journal.h"

#include <cstdio>
#include <cstring>

#include "platform/store.h"
#include "service/device_store.h"
#include "upgrade/relocation.h"

using service::DeviceRecord;

namespace {

constexpr const char* kPort = "Port";
constexpr const char* kHomeAddress = "Home Address";
constexpr const char* kBackupFile = "Backup File";
constexpr const char* kNeighbourHome = "Neighbour Home";
constexpr const char* kNeighbourAt = "Neighbour At";
constexpr const char* kNeighbourSerial = "Neighbour Serial Number";
constexpr const char* kPhase = "Phase";

// "<root>\<port part>" for the port; false when it does not fit.
bool KeyPath(const char* portName, char (&path)[512]) {
  char port[sizeof DeviceRecord::portName + 1];
  std::snprintf(port, sizeof port, "%s", portName);
  const int n = std::snprintf(path, sizeof path, "%s%c%s", kUpgradeJournalRoot,
                              platform::kStoreSeparator, platform::StorePortPart(port));
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// Text of a fixed field, terminated within its size.
template <size_t N>
void CopyText(char (&out)[N], const char* text, size_t textSize) {
  size_t n = 0;
  while (n < textSize && n + 1 < N && text[n] != '\0') ++n;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

bool SameText(const char* a, const char* b, size_t size) { return std::strncmp(a, b, size) == 0; }

}  // namespace

int WriteUpgradeJournal(const UpgradeJournalEntry& entry) {
  char path[512];
  if (!KeyPath(entry.device.portName, path)) return 0;
  platform::StoreKey* key = nullptr;
  if (platform::StoreCreateKey(nullptr, path, &key) != platform::kStoreOk) return 0;
  const DeviceRecord& d = entry.device;
  char port[sizeof d.portName + 1];
  CopyText(port, d.portName, sizeof d.portName);
  platform::StoreSetString(key, kPort, port);
  platform::StoreSetDword(key, kHomeAddress, d.address);
  service::StoreIdentity(key, d);
  char file[kBackupNameSize];
  CopyText(file, entry.backupFile, sizeof entry.backupFile);
  platform::StoreSetString(key, kBackupFile, file);
  platform::StoreSetDword(key, kNeighbourHome, entry.neighbourHome);
  platform::StoreSetDword(key, kNeighbourAt, entry.neighbourAt);
  platform::StoreSetDword(key, kNeighbourSerial, entry.neighbourSerial);
  platform::StoreSetDword(key, kPhase, entry.phase);
  return platform::StoreCloseKey(key) == platform::kStoreOk ? 1 : 0;
}

int ReadUpgradeJournal(const char* portName, UpgradeJournalEntry* entry) {
  char path[512];
  if (!KeyPath(portName, path)) return 0;
  platform::StoreKey* key = nullptr;
  if (platform::StoreOpenKey(nullptr, path, &key) != platform::kStoreOk) return 0;
  UpgradeJournalEntry e = {};
  uint32_t phase = JOURNAL_NONE, home = 0, neighbourHome = 0, neighbourAt = 0;
  const bool whole = platform::StoreGetDword(key, kPhase, &phase) == platform::kStoreOk &&
                     platform::StoreGetDword(key, kHomeAddress, &home) == platform::kStoreOk &&
                     service::LoadIdentity(key, &e.device) == service::kDeviceStoreOk;
  platform::StoreGetString(key, kBackupFile, e.backupFile, sizeof e.backupFile);
  platform::StoreGetDword(key, kNeighbourHome, &neighbourHome);
  platform::StoreGetDword(key, kNeighbourAt, &neighbourAt);
  platform::StoreGetDword(key, kNeighbourSerial, &e.neighbourSerial);
  platform::StoreCloseKey(key);
  if (!whole || phase == JOURNAL_NONE || home > 254 || neighbourHome > 254 || neighbourAt > 254)
    return 0;
  std::snprintf(e.device.portName, sizeof e.device.portName, "%s", portName);
  e.device.address = static_cast<uint8_t>(home);
  e.neighbourHome = static_cast<uint8_t>(neighbourHome);
  e.neighbourAt = static_cast<uint8_t>(neighbourAt);
  e.phase = phase;
  *entry = e;
  return 1;
}

int ClearUpgradeJournal(const char* portName) {
  char path[512];
  if (!KeyPath(portName, path)) return 0;
  platform::StoreKey* key = nullptr;
  if (platform::StoreOpenKey(nullptr, path, &key) != platform::kStoreOk) return 1;  // none
  platform::StoreCloseKey(key);
  if (platform::StoreCreateKey(nullptr, path, &key) != platform::kStoreOk) return 0;
  platform::StoreSetDword(key, kPhase, JOURNAL_NONE);
  return platform::StoreCloseKey(key) == platform::kStoreOk ? 1 : 0;
}

int AdoptInterruptedDevice(DeviceRecord& found, UpgradeJournalEntry* entry) {
  UpgradeJournalEntry e;
  if (ReadUpgradeJournal(found.portName, &e) == 0) return 0;
  const DeviceRecord& was = e.device;
  const bool inLoader = found.bootMode == 1 && found.hardwareId == was.hardwareId;
  const bool running =
      found.bootMode == 0 && found.serialNumber == was.serialNumber &&
      (SameText(found.modelNumber, was.modelNumber, sizeof found.modelNumber) ||
       LostModelNumberFits(found.modelNumber, sizeof found.modelNumber, was.modelNumber));
  if (!inLoader && !running) return 0;
  std::memcpy(found.modelNumber, was.modelNumber, sizeof found.modelNumber);
  std::memcpy(found.deviceName, was.deviceName, sizeof found.deviceName);
  found.serialNumber = was.serialNumber;
  found.hardwareId = was.hardwareId;
  if (inLoader) {
    // A loader tells no version: the one before the upgrade is the one the
    // device still needs the upgrade from.
    found.softwareId = was.softwareId;
    found.release = was.release;
    found.prototype = was.prototype;
    found.build = was.build;
  }
  found.bootMode = 0;
  if (entry != nullptr) *entry = e;
  return 1;
}

int InterruptedUpgradeOf(const DeviceRecord& device, UpgradeJournalEntry* entry) {
  UpgradeJournalEntry e;
  if (ReadUpgradeJournal(device.portName, &e) == 0) return 0;
  if (device.serialNumber != e.device.serialNumber ||
      !SameText(device.modelNumber, e.device.modelNumber, sizeof device.modelNumber))
    return 0;
  if (entry != nullptr) *entry = e;
  return 1;
}
