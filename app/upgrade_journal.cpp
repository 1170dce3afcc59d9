#include "app/upgrade_journal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
constexpr const char* kDevicePath = "Device Path";
constexpr const char* kBusDevices = "Bus Serial Numbers";

constexpr size_t kBusTextSize = kJournalBusDevices * 11 + 1;

// Text of a fixed field, terminated within its size.
template <size_t N>
void CopyText(char (&out)[N], const char* text, size_t textSize) {
  size_t n = 0;
  while (n < textSize && n + 1 < N && text[n] != '\0') ++n;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

bool SameText(const char* a, const char* b, size_t size) { return std::strncmp(a, b, size) == 0; }

// "<port>#<serial number>", the entry's key below the root: one key per
// device and bus, the port as it was named (a separator of the store's in it
// as '/'; a name too long for a key by its end, which tells adapters apart).
// An entry without its port names it by the device path it was found on.
bool EntryName(const UpgradeJournalEntry& e, char (&name)[platform::kStoreMaxKeyName + 1]) {
  char port[service::kPortIdentitySize];
  if (e.port[0] != '\0')
    std::snprintf(port, sizeof port, "%s", e.port);
  else
    JournalPortOf(e.device.portName, port);
  for (char* c = port; *c != '\0'; ++c)
    if (*c == platform::kStoreSeparator) *c = '/';
  const size_t length = std::strlen(port);
  const size_t room = platform::kStoreMaxKeyName - 12;  // '#' and the serial number
  const char* tail = length > room ? port + (length - room) : port;
  const int n = std::snprintf(name, sizeof name, "%s#%u", tail, e.device.serialNumber);
  return n > 0 && static_cast<size_t>(n) < sizeof name;
}

void ReadBus(const char* text, UpgradeJournalEntry& e) {
  e.busCount = 0;
  for (const char* p = text; *p != '\0' && e.busCount < kJournalBusDevices;) {
    unsigned long value = 0;
    int used = 0;
    if (std::sscanf(p, "%lu%n", &value, &used) != 1 || used <= 0) break;
    e.busSerials[e.busCount++] = static_cast<uint32_t>(value);
    p += used;
    while (*p == ',') ++p;
  }
}

// Reads the entry under `name` below the root key; 0 when it is not a whole
// open entry.
int ReadEntry(platform::StoreKey* root, const char* name, UpgradeJournalEntry* entry) {
  platform::StoreKey* key = nullptr;
  if (platform::StoreOpenKey(root, name, &key) != platform::kStoreOk) return 0;
  UpgradeJournalEntry e = {};
  uint32_t phase = JOURNAL_NONE, home = 0, neighbourHome = 0, neighbourAt = 0;
  // A finished entry (an earlier version's kept them) is passed over first.
  if (platform::StoreGetDword(key, kPhase, &phase) != platform::kStoreOk || phase == JOURNAL_NONE) {
    platform::StoreCloseKey(key);
    return 0;
  }
  const bool whole = platform::StoreGetDword(key, kHomeAddress, &home) == platform::kStoreOk &&
                     platform::StoreGetString(key, kPort, e.port, sizeof e.port) ==
                         platform::kStoreOk &&
                     service::LoadIdentity(key, &e.device) == service::kDeviceStoreOk;
  platform::StoreGetString(key, kBackupFile, e.backupFile, sizeof e.backupFile);
  platform::StoreGetDword(key, kNeighbourHome, &neighbourHome);
  platform::StoreGetDword(key, kNeighbourAt, &neighbourAt);
  platform::StoreGetDword(key, kNeighbourSerial, &e.neighbourSerial);
  char device[sizeof e.device.portName + 1] = "";
  platform::StoreGetString(key, kDevicePath, device, sizeof device);
  char bus[kBusTextSize] = "";
  platform::StoreGetString(key, kBusDevices, bus, sizeof bus);
  platform::StoreCloseKey(key);
  if (!whole || phase == JOURNAL_NONE || home > 254 || neighbourHome > 254 || neighbourAt > 254)
    return 0;
  // An entry of an earlier version names the port by its device path.
  std::snprintf(e.device.portName, sizeof e.device.portName, "%.31s",
                device[0] != '\0' ? device : e.port);
  e.device.address = static_cast<uint8_t>(home);
  e.device.bootMode = 0;
  e.neighbourHome = static_cast<uint8_t>(neighbourHome);
  e.neighbourAt = static_cast<uint8_t>(neighbourAt);
  e.phase = phase;
  ReadBus(bus, e);
  *entry = e;
  return 1;
}

bool OnPort(const UpgradeJournalEntry& e, const char* portName) {
  char port[service::kPortIdentitySize];
  JournalPortOf(portName, port);
  return std::strcmp(e.port, port) == 0;
}

bool IsItsDevice(const UpgradeJournalEntry& e, const DeviceRecord& d) {
  const DeviceRecord& was = e.device;
  return d.bootMode == 0 && was.serialNumber != 0 && d.serialNumber == was.serialNumber &&
         (SameText(d.modelNumber, was.modelNumber, sizeof d.modelNumber) ||
          LostModelNumberFits(d.modelNumber, sizeof d.modelNumber, was.modelNumber));
}

// The entry of a running device on its own port: the one with its identity.
// Index into entries, or -1.
int EntryOfRunning(const UpgradeJournalEntry* entries, int count, const DeviceRecord& d) {
  for (int i = 0; i < count; ++i)
    if (IsItsDevice(entries[i], d) && OnPort(entries[i], d.portName)) return i;
  return -1;
}

bool SameBus(const DeviceRecord& a, const DeviceRecord& b) {
  return SameText(a.portName, b.portName, sizeof a.portName);
}

bool Remembers(const UpgradeJournalEntry& e, uint32_t serial) {
  for (int k = 0; k < e.busCount; ++k)
    if (e.busSerials[k] == serial) return true;
  return false;
}

// Whether the bus the entry saw is this one: most of the running devices it
// remembers answer here, and most of those that answer here it remembers.
bool BusAgrees(const UpgradeJournalEntry& e, const DeviceRecord* found, int count, int index) {
  int seen = 0, common = 0;
  for (int i = 0; i < count; ++i) {
    if (!SameBus(found[i], found[index]) || found[i].bootMode != 0 ||
        found[i].serialNumber == e.device.serialNumber)
      continue;
    ++seen;
    if (Remembers(e, found[i].serialNumber)) ++common;
  }
  if (seen == 0 && e.busCount == 0) return true;
  return common * 2 > seen && common * 2 > e.busCount;
}

// Whether the device in its loader at found[index] may be the entry's.
bool MayBeInLoader(const UpgradeJournalEntry& e, const DeviceRecord* found, int count, int index) {
  const DeviceRecord& d = found[index];
  if (e.phase != JOURNAL_PROGRAMMING || e.device.serialNumber == 0 ||
      e.device.hardwareId != d.hardwareId)
    return false;
  // A device that runs on this bus is not in a loader.
  for (int i = 0; i < count; ++i)
    if (i != index && SameBus(found[i], d) && found[i].bootMode == 0 &&
        found[i].serialNumber == e.device.serialNumber)
      return false;
  return true;
}

void TakeIdentity(DeviceRecord& found, const UpgradeJournalEntry& e) {
  const DeviceRecord& was = e.device;
  const bool inLoader = found.bootMode == 1;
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
}

// The journal follows the device: its entry now names the port it was found
// on, so that the rest of the run, and the next, find it there. One write:
// the entry is under one key or the other, never both nor none.
bool MoveEntryBelow(platform::StoreKey* root, UpgradeJournalEntry& e, const char* portName);
void MoveEntryTo(UpgradeJournalEntry& e, const char* portName);

}  // namespace

void JournalPortOf(const char* portName, char (&port)[service::kPortIdentitySize]) {
  char device[sizeof DeviceRecord::portName + 1];
  std::snprintf(device, sizeof device, "%s", portName);
  service::PortIdentity(device, port, sizeof port);
}

void NoteJournalBus(UpgradeJournalEntry& entry, const DeviceRecord* found, int count) {
  entry.busCount = 0;
  for (int i = 0; i < count && entry.busCount < kJournalBusDevices; ++i) {
    if (!SameBus(found[i], entry.device) || found[i].bootMode != 0 ||
        found[i].serialNumber == entry.device.serialNumber)
      continue;
    if (!Remembers(entry, found[i].serialNumber))
      entry.busSerials[entry.busCount++] = found[i].serialNumber;
  }
}

namespace {

// Set on the root once every entry is under the key EntryName gives it and no
// finished entry is left: from then on an entry is looked up by its key.
constexpr const char* kKeyForm = "Key Form";
constexpr uint32_t kKeyFormByName = 2;

// Writes the entry's values below `root`, a key opened for writing.
bool WriteEntryBelow(platform::StoreKey* root, const UpgradeJournalEntry& entry) {
  UpgradeJournalEntry e = entry;
  char name[platform::kStoreMaxKeyName + 1];
  if (!EntryName(e, name)) return false;
  if (e.port[0] == '\0') JournalPortOf(e.device.portName, e.port);
  platform::StoreKey* key = nullptr;
  if (platform::StoreCreateKey(root, name, &key) != platform::kStoreOk) return false;
  const DeviceRecord& d = e.device;
  bool written = platform::StoreSetString(key, kPort, e.port) == platform::kStoreOk;
  char device[sizeof d.portName + 1];
  CopyText(device, d.portName, sizeof d.portName);
  written &= platform::StoreSetString(key, kDevicePath, device) == platform::kStoreOk;
  written &= platform::StoreSetDword(key, kHomeAddress, d.address) == platform::kStoreOk;
  service::StoreIdentity(key, d);
  char file[kBackupPathSize];
  CopyText(file, e.backupFile, sizeof e.backupFile);
  written &= platform::StoreSetString(key, kBackupFile, file) == platform::kStoreOk;
  platform::StoreSetDword(key, kNeighbourHome, e.neighbourHome);
  platform::StoreSetDword(key, kNeighbourAt, e.neighbourAt);
  platform::StoreSetDword(key, kNeighbourSerial, e.neighbourSerial);
  char bus[kBusTextSize];
  size_t used = 0;
  bus[0] = '\0';
  for (int k = 0; k < e.busCount && k < kJournalBusDevices; ++k)
    used += static_cast<size_t>(
        std::snprintf(bus + used, sizeof bus - used, "%s%u", k > 0 ? "," : "", e.busSerials[k]));
  platform::StoreSetString(key, kBusDevices, bus);
  written &= platform::StoreSetDword(key, kPhase, e.phase) == platform::kStoreOk;
  platform::StoreCloseKey(key);
  return written;
}

// Within a write: the finished entries an earlier version kept are deleted,
// and an open entry under an earlier version's key moves to its own (an entry
// already there is the newer one), once; then the root says so.
void TidyJournal(platform::StoreKey* root) {
  uint32_t form = 0;
  if (platform::StoreGetDword(root, kKeyForm, &form) == platform::kStoreOk &&
      form == kKeyFormByName)
    return;
  std::vector<std::string> names;
  char name[platform::kStoreMaxKeyName + 1];
  for (uint32_t i = 0; platform::StoreEnumKey(root, i, name, sizeof name) == platform::kStoreOk; ++i)
    names.emplace_back(name);
  for (const std::string& old : names) {
    UpgradeJournalEntry e;
    char own[platform::kStoreMaxKeyName + 1];
    if (ReadEntry(root, old.c_str(), &e) != 1) {
      uint32_t phase = JOURNAL_NONE;
      platform::StoreKey* key = nullptr;
      if (platform::StoreOpenKey(root, old.c_str(), &key) != platform::kStoreOk) continue;
      const bool finished = platform::StoreGetDword(key, kPhase, &phase) == platform::kStoreOk &&
                            phase == JOURNAL_NONE;
      platform::StoreCloseKey(key);
      if (finished) platform::StoreDeleteKey(root, old.c_str());
      continue;
    }
    if (!EntryName(e, own) || std::strcmp(own, old.c_str()) == 0) continue;
    platform::StoreKey* there = nullptr;
    const bool newer = platform::StoreOpenKey(root, own, &there) == platform::kStoreOk;
    platform::StoreCloseKey(there);
    if (newer || WriteEntryBelow(root, e)) platform::StoreDeleteKey(root, old.c_str());
  }
  platform::StoreSetDword(root, kKeyForm, kKeyFormByName);
}

// The root opened for one write, tidied first.
platform::StoreKey* OpenJournalForWrite() {
  platform::StoreKey* root = nullptr;
  if (platform::StoreCreateKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk)
    return nullptr;
  TidyJournal(root);
  return root;
}

// Every open entry below `root`, up to `room`.
int ListBelow(platform::StoreKey* root, UpgradeJournalEntry* entries, int room) {
  int count = 0;
  char name[platform::kStoreMaxKeyName + 1];
  for (uint32_t i = 0; count < room && platform::StoreEnumKey(root, i, name, sizeof name) ==
                                           platform::kStoreOk;
       ++i) {
    if (ReadEntry(root, name, &entries[count]) == 1) ++count;
  }
  return count;
}

}  // namespace

int WriteUpgradeJournal(const UpgradeJournalEntry& entry) {
  platform::StoreKey* root = OpenJournalForWrite();
  if (root == nullptr) return 0;
  const bool written = WriteEntryBelow(root, entry);
  if (!written) {
    platform::StoreCloseKey(root);
    return 0;
  }
  return platform::StoreCloseKey(root) == platform::kStoreOk ? 1 : 0;
}

int ListUpgradeJournal(UpgradeJournalEntry* entries, int room) {
  platform::StoreKey* root = nullptr;
  if (platform::StoreOpenKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk) return 0;
  const int count = ListBelow(root, entries, room);
  platform::StoreCloseKey(root);
  return count;
}

int ClearUpgradeJournal(const UpgradeJournalEntry& entry) {
  char name[platform::kStoreMaxKeyName + 1];
  if (!EntryName(entry, name)) return 0;
  {
    // Nothing to write when there is no entry (and no journal).
    platform::StoreKey* root = nullptr;
    if (platform::StoreOpenKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk) return 1;
    platform::StoreKey* key = nullptr;
    const bool there = platform::StoreOpenKey(root, name, &key) == platform::kStoreOk;
    uint32_t form = 0;
    const bool tidy = platform::StoreGetDword(root, kKeyForm, &form) == platform::kStoreOk &&
                      form == kKeyFormByName;
    platform::StoreCloseKey(key);
    platform::StoreCloseKey(root);
    if (!there && tidy) return 1;
  }
  platform::StoreKey* root = OpenJournalForWrite();
  if (root == nullptr) return 0;
  // A whole device leaves nothing behind: the journal keeps only what a
  // later run has to finish.
  const bool deleted = platform::StoreDeleteKey(root, name) == platform::kStoreOk;
  const bool kept = platform::StoreCloseKey(root) == platform::kStoreOk;
  return deleted && kept ? 1 : 0;
}

int FindUpgradeJournal(const UpgradeJournalEntry& key, UpgradeJournalEntry* entry) {
  char name[platform::kStoreMaxKeyName + 1];
  if (!EntryName(key, name)) return 0;
  platform::StoreKey* root = nullptr;
  if (platform::StoreOpenKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk) return 0;
  UpgradeJournalEntry e;
  int found = ReadEntry(root, name, &e);
  uint32_t form = 0;
  if (found != 1 && (platform::StoreGetDword(root, kKeyForm, &form) != platform::kStoreOk ||
                     form != kKeyFormByName)) {
    // A journal no write of this version has tidied may hold the entry under
    // an earlier version's key: its entries are read, in the same read.
    std::vector<UpgradeJournalEntry> list(kJournalEntries);
    const int open = ListBelow(root, list.data(), kJournalEntries);
    char port[service::kPortIdentitySize];
    if (key.port[0] != '\0')
      std::snprintf(port, sizeof port, "%s", key.port);
    else
      JournalPortOf(key.device.portName, port);
    for (int k = 0; k < open && found != 1; ++k)
      if (list[k].device.serialNumber == key.device.serialNumber &&
          std::strcmp(list[k].port, port) == 0) {
        e = list[k];
        found = 1;
      }
  }
  platform::StoreCloseKey(root);
  if (found == 1 && entry != nullptr) *entry = e;
  return found == 1 ? 1 : 0;
}

namespace {

bool MoveEntryBelow(platform::StoreKey* root, UpgradeJournalEntry& e, const char* portName) {
  UpgradeJournalEntry moved = e;
  JournalPortOf(portName, moved.port);
  std::snprintf(moved.device.portName, sizeof moved.device.portName, "%s", portName);
  char was[platform::kStoreMaxKeyName + 1];
  if (!EntryName(e, was) || !WriteEntryBelow(root, moved) ||
      platform::StoreDeleteKey(root, was) != platform::kStoreOk)
    return false;
  e = moved;
  return true;
}

void MoveEntryTo(UpgradeJournalEntry& e, const char* portName) {
  platform::StoreKey* root = OpenJournalForWrite();
  if (root == nullptr) return;
  UpgradeJournalEntry moved = e;
  const bool written = MoveEntryBelow(root, moved, portName);
  if (platform::StoreCloseKey(root) == platform::kStoreOk && written) e = moved;
}

// AdoptInterruptedDevices; with `move` false nothing is written, and each
// record's entry goes to entryOf[i] (phase JOURNAL_NONE: none).
int Adopt(DeviceRecord* found, int count, bool move, UpgradeJournalEntry* entryOf) {
  if (entryOf != nullptr)
    for (int i = 0; i < count; ++i) entryOf[i] = {};
  std::vector<UpgradeJournalEntry> list(kJournalEntries);
  UpgradeJournalEntry* entries = list.data();
  const int open = ListUpgradeJournal(entries, kJournalEntries);
  if (open == 0) return 0;
  int adopted = 0;
  for (int i = 0; i < count; ++i) {
    DeviceRecord& d = found[i];
    if (d.bootMode == 0) {
      int k = EntryOfRunning(entries, open, d);
      if (k < 0) {
        // Its bus under another name (a ttyUSB number that changed): the one
        // entry elsewhere with its identity, when that bus is this one.
        int elsewhere = 0;
        for (int e = 0; e < open; ++e)
          if (IsItsDevice(entries[e], d) && BusAgrees(entries[e], found, count, i)) {
            k = e;
            ++elsewhere;
          }
        if (elsewhere != 1) continue;
        if (move) MoveEntryTo(entries[k], d.portName);
      }
      TakeIdentity(d, entries[k]);
      if (entryOf != nullptr) entryOf[i] = entries[k];
      ++adopted;
      continue;
    }
    // In its loader: the one entry of this port that may be it, else the
    // one entry anywhere; and the bus it saw must be this one.
    int mine = -1, mineCount = 0, anywhere = -1, anywhereCount = 0;
    for (int k = 0; k < open; ++k) {
      if (!MayBeInLoader(entries[k], found, count, i)) continue;
      if (OnPort(entries[k], d.portName)) {
        mine = k;
        ++mineCount;
      } else {
        anywhere = k;
        ++anywhereCount;
      }
    }
    const int k = mineCount > 0 ? (mineCount == 1 ? mine : -1) : (anywhereCount == 1 ? anywhere : -1);
    if (k < 0 || !BusAgrees(entries[k], found, count, i)) continue;
    if (move && !OnPort(entries[k], d.portName)) MoveEntryTo(entries[k], d.portName);
    TakeIdentity(d, entries[k]);
    if (entryOf != nullptr) entryOf[i] = entries[k];
    ++adopted;
  }
  return adopted;
}

}  // namespace

int AdoptInterruptedDevices(DeviceRecord* found, int count) {
  return Adopt(found, count, true, nullptr);
}

int AdoptForListing(DeviceRecord* found, int count, UpgradeJournalEntry* entryOf) {
  return Adopt(found, count, false, entryOf);
}

int InterruptedUpgradeOf(const DeviceRecord& device, UpgradeJournalEntry* entry) {
  if (device.bootMode != 0 || device.serialNumber == 0) return 0;
  UpgradeJournalEntry key = {};
  key.device = device;
  UpgradeJournalEntry e;
  if (FindUpgradeJournal(key, &e) != 1 || !IsItsDevice(e, device) || !OnPort(e, device.portName))
    return 0;
  if (entry != nullptr) *entry = e;
  return 1;
}

int OpenEntryOnPort(const char* portName) {
  std::vector<UpgradeJournalEntry> list(kJournalEntries);
  UpgradeJournalEntry* entries = list.data();
  const int open = ListUpgradeJournal(entries, kJournalEntries);
  for (int k = 0; k < open; ++k)
    if (OnPort(entries[k], portName)) return 1;
  return 0;
}

int JournalClaimsFile(const char* path, const DeviceRecord* device) {
  std::vector<UpgradeJournalEntry> list(kJournalEntries);
  UpgradeJournalEntry* entries = list.data();
  const int open = ListUpgradeJournal(entries, kJournalEntries);
  for (int k = 0; k < open; ++k) {
    if (std::strcmp(entries[k].backupFile, path) != 0) continue;
    if (device != nullptr && IsItsDevice(entries[k], *device) && OnPort(entries[k], device->portName))
      continue;
    return 1;
  }
  return 0;
}
