#include "service/device_store.h"

#include <cstdio>
#include <cstring>

#include "platform/store.h"
#include "service/port_identity.h"

namespace service {

namespace {

constexpr const char* kModelNumber = "Model Number";
constexpr const char* kDeviceName = "Device Name";
constexpr const char* kSerialNumber = "Serial Number";
constexpr const char* kHardwareId = "Hardware Id";
constexpr const char* kSoftwareId = "Software Id";
constexpr const char* kRelease = "Release";
constexpr const char* kPrototype = "Prototype";
constexpr const char* kBuild = "Build";
constexpr const char* kLastAddress = "Address";
constexpr const char* kForgotten = "Forgotten";

// A port part and an address in decimal; fits "%s\%s\%d" with room to spare.
constexpr size_t kKeyPathSize = 1024;

struct DwordField {
  const char* name;
  uint32_t DeviceRecord::*field;
};

constexpr DwordField kDwordFields[] = {
    {kSerialNumber, &DeviceRecord::serialNumber},
    {kHardwareId, &DeviceRecord::hardwareId},
    {kSoftwareId, &DeviceRecord::softwareId},
    {kRelease, &DeviceRecord::release},
    {kPrototype, &DeviceRecord::prototype},
    {kBuild, &DeviceRecord::build},
};

// The record's fixed text fields, terminated within their size whatever
// they hold.
void CopyField(char* out, const char* field, size_t fieldSize) {
  size_t n = 0;
  while (n < fieldSize && field[n] != '\0') ++n;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// The part of the port's identity that names its key (the record's port
// name is the device path, bounded by its field).
void PortPart(const DeviceRecord& record, char (&out)[kPortIdentitySize]) {
  char port[sizeof record.portName + 1];
  CopyField(port, record.portName, sizeof record.portName);
  char identity[kPortIdentitySize];
  PortIdentity(port, identity, sizeof identity);
  std::snprintf(out, sizeof out, "%s", platform::StorePortPart(identity));
}

void SaveOne(platform::StoreKey* root, const DeviceRecord& record) {
  char port[kPortIdentitySize];
  PortPart(record, port);
  platform::StoreKey* portKey = nullptr;
  if (platform::StoreCreateKey(root, port, &portKey) != platform::kStoreOk) return;
  char address[8];
  std::snprintf(address, sizeof address, "%d", record.address);
  platform::StoreKey* deviceKey = nullptr;
  if (platform::StoreCreateKey(portKey, address, &deviceKey) == platform::kStoreOk) {
    StoreIdentity(deviceKey, record);
    platform::StoreCloseKey(deviceKey);
  }
  platform::StoreCloseKey(portKey);
}

// A port's key below the seen root, for its identity: the whole name as the
// user gave it (names that end alike, "/a/bus0" and "/b/bus0", are two
// buses) as one key, its separators written as '/', its end kept when it is
// too long for a key.
void SeenPortKey(const char* identity, char (&key)[platform::kStoreMaxKeyName + 1]) {
  const size_t length = std::strlen(identity);
  const char* kept = length > platform::kStoreMaxKeyName
                         ? identity + (length - platform::kStoreMaxKeyName)
                         : identity;
  size_t n = 0;
  for (; kept[n] != '\0'; ++n) key[n] = kept[n] == platform::kStoreSeparator ? '/' : kept[n];
  key[n] = '\0';
}

// "<seen root>\<port key>" for a port's identity.
void SeenPortPath(const char* identity, char (&path)[kKeyPathSize]) {
  char key[platform::kStoreMaxKeyName + 1];
  SeenPortKey(identity, key);
  std::snprintf(path, sizeof path, "%s\\%s", kSeenDevicesRoot, key);
}

// The identity of the port a record's device was found on.
void IdentityOf(const DeviceRecord& record, char (&out)[kPortIdentitySize]) {
  char port[sizeof record.portName + 1];
  CopyField(port, record.portName, sizeof record.portName);
  PortIdentity(port, out, sizeof out);
}

}  // namespace

void StoreIdentity(platform::StoreKey* key, const DeviceRecord& record) {
  char text[sizeof record.deviceName + 1];
  CopyField(text, record.modelNumber, sizeof record.modelNumber);
  platform::StoreSetString(key, kModelNumber, text);
  CopyField(text, record.deviceName, sizeof record.deviceName);
  platform::StoreSetString(key, kDeviceName, text);
  for (const DwordField& value : kDwordFields)
    platform::StoreSetDword(key, value.name, record.*value.field);
}

int LoadIdentity(platform::StoreKey* key, DeviceRecord* record) {
  static_assert(sizeof record->modelNumber >= kStoredTextSize);
  static_assert(sizeof record->deviceName >= kStoredTextSize);
  bool all = platform::StoreGetString(key, kModelNumber, record->modelNumber, kStoredTextSize) ==
             platform::kStoreOk;
  all = platform::StoreGetString(key, kDeviceName, record->deviceName, kStoredTextSize) ==
            platform::kStoreOk && all;
  for (const DwordField& value : kDwordFields)
    all = platform::StoreGetDword(key, value.name, &(record->*value.field)) == platform::kStoreOk &&
          all;
  return all ? kDeviceStoreOk : kDeviceStoreFailed;
}

int SaveDevicesToRegistry(const DeviceRecord* records, int count) {
  platform::StoreKey* root = nullptr;
  if (platform::StoreCreateKey(nullptr, kDeviceStoreRoot, &root) != platform::kStoreOk)
    return kDeviceStoreFailed;
  for (int i = 0; i < count; ++i) {
    // A device in its boot loader has no identity to store; the one stored
    // while it ran stays.
    if (records[i].bootMode == 1) continue;
    SaveOne(root, records[i]);
  }
  return platform::StoreCloseKey(root) == platform::kStoreOk ? kDeviceStoreOk : kDeviceStoreFailed;
}

int LoadDeviceFromRegistry(DeviceRecord* record) {
  char port[kPortIdentitySize];
  PortPart(*record, port);
  char path[kKeyPathSize];
  std::snprintf(path, sizeof path, "%s\\%s\\%d", kDeviceStoreRoot, port, record->address);
  platform::StoreKey* key = nullptr;
  if (platform::StoreOpenKey(nullptr, path, &key) != platform::kStoreOk) return kDeviceStoreFailed;
  LoadIdentity(key, record);
  platform::StoreCloseKey(key);
  return kDeviceStoreOk;
}

int RememberSeenDevices(const DeviceRecord* records, int count) {
  platform::StoreKey* root = nullptr;
  if (platform::StoreCreateKey(nullptr, kSeenDevicesRoot, &root) != platform::kStoreOk)
    return kDeviceStoreFailed;
  for (int i = 0; i < count; ++i) {
    const DeviceRecord& r = records[i];
    if (r.bootMode == 1 || r.serialNumber == 0) continue;
    char port[kPortIdentitySize], portKey[platform::kStoreMaxKeyName + 1];
    IdentityOf(r, port);
    SeenPortKey(port, portKey);
    char path[kKeyPathSize];
    std::snprintf(path, sizeof path, "%s\\%u", portKey, r.serialNumber);
    platform::StoreKey* key = nullptr;
    if (platform::StoreCreateKey(root, path, &key) != platform::kStoreOk) continue;
    StoreIdentity(key, r);
    platform::StoreSetDword(key, kLastAddress, r.address);
    platform::StoreSetDword(key, kForgotten, 0);
    platform::StoreCloseKey(key);
  }
  return platform::StoreCloseKey(root) == platform::kStoreOk ? kDeviceStoreOk : kDeviceStoreFailed;
}

int ListSeenDevices(const char* portName, DeviceRecord* out, int room) {
  DeviceRecord named{};
  std::snprintf(named.portName, sizeof named.portName, "%s", portName);
  char port[kPortIdentitySize];
  IdentityOf(named, port);
  char path[kKeyPathSize];
  SeenPortPath(port, path);
  platform::StoreKey* portKey = nullptr;
  if (platform::StoreOpenKey(nullptr, path, &portKey) != platform::kStoreOk) return 0;
  int count = 0;
  char name[platform::kStoreMaxKeyName + 1];
  for (uint32_t i = 0;
       count < room && platform::StoreEnumKey(portKey, i, name, sizeof name) == platform::kStoreOk;
       ++i) {
    platform::StoreKey* key = nullptr;
    if (platform::StoreOpenKey(portKey, name, &key) != platform::kStoreOk) continue;
    DeviceRecord r = named;
    uint32_t address = 0, forgotten = 0;
    const bool whole = LoadIdentity(key, &r) == kDeviceStoreOk &&
                       platform::StoreGetDword(key, kLastAddress, &address) == platform::kStoreOk;
    platform::StoreGetDword(key, kForgotten, &forgotten);
    platform::StoreCloseKey(key);
    // A key that lacks a value was not written by this program: not a device.
    if (!whole || forgotten != 0 || r.serialNumber == 0 || address > 254) continue;
    r.address = static_cast<uint8_t>(address);
    r.bootMode = 0;
    r.aliasMatched = 0;
    out[count++] = r;
  }
  platform::StoreCloseKey(portKey);
  return count;
}

int ForgetSeenDevice(const char* portGiven, uint32_t serialNumber) {
  char path[kKeyPathSize];
  SeenPortPath(portGiven, path);
  char device[16];
  std::snprintf(device, sizeof device, "%u", serialNumber);
  platform::StoreKey* key = nullptr;
  {
    // Only a device remembered and not forgotten yet is forgotten: the key is
    // not made for one the store never saw.
    platform::StoreKey* portKey = nullptr;
    if (platform::StoreOpenKey(nullptr, path, &portKey) != platform::kStoreOk)
      return kDeviceStoreFailed;
    uint32_t forgotten = 1;
    const bool remembered = platform::StoreOpenKey(portKey, device, &key) == platform::kStoreOk &&
                            platform::StoreGetDword(key, kForgotten, &forgotten) ==
                                platform::kStoreOk &&
                            forgotten == 0;
    platform::StoreCloseKey(key);
    platform::StoreCloseKey(portKey);
    if (!remembered) return kDeviceStoreFailed;
  }
  std::snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "\\%s", device);
  if (platform::StoreCreateKey(nullptr, path, &key) != platform::kStoreOk)
    return kDeviceStoreFailed;
  platform::StoreSetDword(key, kForgotten, 1);
  return platform::StoreCloseKey(key) == platform::kStoreOk ? kDeviceStoreOk : kDeviceStoreFailed;
}

}  // namespace service
