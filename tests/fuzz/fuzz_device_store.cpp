// deps: service
// A store file whose rows hold anything: loading a device stays within the
// record's fields and changes only identity fields, an unknown key changes
// nothing, and a save into such a file, when it succeeds, reads back whole.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/device_store.h"

namespace {

using service::DeviceRecord;

constexpr const char* kPort = "/dev/ttyUSB3";
constexpr uint8_t kAddress = 17;
constexpr const char* kDeviceKey = "Software\\Tarnell\\QR-FLEX\\Network\\ttyUSB3\\17";

const char* const kNames[] = {
    "Model Number", "Device Name", "Serial Number", "Hardware Id", "Software Id",
    "Release",      "Prototype",   "Build",         "model NUMBER", "",
};
const char* const kKeys[] = {
    kDeviceKey,
    "software\\tarnell\\qr-flex\\network\\TTYUSB3\\17",
    "Software\\Tarnell\\QR-FLEX\\Network\\ttyUSB3",
    "Software\\Tarnell\\QR-FLEX\\Network\\ttyUSB3\\017",
};

std::string storeFile;

// Input bytes, taken from the front; zeros once they run out.
struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  bool Empty() const { return size == 0; }
};

std::string storeFolder;

void RemoveFolder() {
  unlink(storeFile.c_str());
  unlink((storeFile + "-journal").c_str());
  rmdir(storeFolder.c_str());
}

// The file lives in memory where there is such a folder: every save syncs it.
void Setup() {
  if (!storeFile.empty()) return;
  struct stat st;
  std::string pattern = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  pattern += "/fuzz_device_store.XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  storeFolder = pattern;
  storeFile = storeFolder + "/devices.sqlite";
  setenv("FLASHLOADER_STORE", storeFile.c_str(), 1);
  std::atexit(RemoveFolder);
}

DeviceRecord Marked() {
  DeviceRecord r;
  std::memset(&r, 0x5A, sizeof r);
  std::strcpy(r.portName, kPort);
  r.address = kAddress;
  return r;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// The record after a load: terminated texts within the room read into them,
// the rest of the record as it was.
void CheckLoaded(const DeviceRecord& loaded, int result) {
  const DeviceRecord before = Marked();
  if (result != service::kDeviceStoreOk) {
    Require(std::memcmp(&loaded, &before, sizeof loaded) == 0);
    return;
  }
  // A text read is terminated within its room; one not read is as it was.
  Require(std::memchr(loaded.modelNumber, '\0', service::kStoredTextSize) != nullptr ||
          std::memcmp(loaded.modelNumber, before.modelNumber, sizeof loaded.modelNumber) == 0);
  Require(std::memchr(loaded.deviceName, '\0', service::kStoredTextSize) != nullptr ||
          std::memcmp(loaded.deviceName, before.deviceName, sizeof loaded.deviceName) == 0);
  Require(std::memcmp(loaded.deviceName + service::kStoredTextSize,
                      before.deviceName + service::kStoredTextSize,
                      sizeof loaded.deviceName - service::kStoredTextSize) == 0);
  Require(std::memcmp(loaded.portName, before.portName, sizeof loaded.portName) == 0);
  Require(loaded.address == before.address && loaded.bootMode == before.bootMode &&
          loaded.aliasMatched == before.aliasMatched);
}

void BindData(sqlite3_stmt* insert, int index, Input& in) {
  uint8_t kind = in.Byte() % 6;
  uint8_t length = in.Byte() % 64;
  char bytes[64];
  for (int i = 0; i < length; ++i) bytes[i] = static_cast<char>(in.Byte());
  int64_t number = 0;
  for (int i = 0; i < 8 && i < length; ++i) number = (number << 8) | static_cast<uint8_t>(bytes[i]);
  switch (kind) {
    case 0: sqlite3_bind_int64(insert, index, number); break;
    case 1: sqlite3_bind_int64(insert, index, number & 0xFFFFFFFF); break;
    case 2: sqlite3_bind_text(insert, index, bytes, length, SQLITE_TRANSIENT); break;
    case 3: sqlite3_bind_blob(insert, index, bytes, length, SQLITE_TRANSIENT); break;
    case 4: sqlite3_bind_double(insert, index, static_cast<double>(number) / 3.0); break;
    default: sqlite3_bind_null(insert, index); break;
  }
}

// Writes the hostile file: a schema (the store's own, made by a real save,
// a loose one, or one without values), then rows made of the input.
bool MakeFile(Input& in, uint8_t schema) {
  unlink(storeFile.c_str());
  unlink((storeFile + "-journal").c_str());
  if (schema == 0) {
    // The store's own tables, made by a real save of one running device.
    DeviceRecord first = Marked();
    std::strcpy(first.modelNumber, "first");
    std::strcpy(first.deviceName, "first");
    first.bootMode = 0;
    if (service::SaveDevicesToRegistry(&first, 1) != service::kDeviceStoreOk) std::abort();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(storeFile.c_str(), &db) != SQLITE_OK) std::abort();
  if (schema == 1)
    sqlite3_exec(db,
                 "CREATE TABLE store_keys(path COLLATE NOCASE);"
                 "CREATE TABLE store_values(key COLLATE NOCASE, name COLLATE NOCASE, type, data);",
                 nullptr, nullptr, nullptr);
  if (schema == 2)
    sqlite3_exec(db, "CREATE TABLE store_keys(path TEXT PRIMARY KEY COLLATE NOCASE);", nullptr,
                 nullptr, nullptr);
  sqlite3_stmt* key = nullptr;
  sqlite3_stmt* value = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO store_keys(path) VALUES(?1)", -1, &key, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO store_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)",
                     -1, &value, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int rows = 0; rows < 32 && !in.Empty(); ++rows) {
    uint8_t op = in.Byte();
    const char* path = kKeys[(op >> 4) % (sizeof kKeys / sizeof kKeys[0])];
    if ((op & 0x0F) == 0x0F) {
      if (key) {
        sqlite3_reset(key);
        sqlite3_bind_text(key, 1, path, -1, SQLITE_STATIC);
        sqlite3_step(key);
      }
      continue;
    }
    if (!value) continue;
    sqlite3_reset(value);
    sqlite3_bind_text(value, 1, path, -1, SQLITE_STATIC);
    sqlite3_bind_text(value, 2, kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])], -1,
                      SQLITE_STATIC);
    uint8_t type = in.Byte();
    if (type < 96)
      sqlite3_bind_int(value, 3, 1);
    else if (type < 192)
      sqlite3_bind_int(value, 3, 4);
    else
      BindData(value, 3, in);
    BindData(value, 4, in);
    sqlite3_step(value);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(key);
  sqlite3_finalize(value);
  sqlite3_close(db);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  Input in{data, size};
  uint8_t schema = in.Byte() % 3;
  MakeFile(in, schema);

  DeviceRecord loaded = Marked();
  CheckLoaded(loaded, service::LoadDeviceFromRegistry(&loaded));

  // Save what was loaded back over the hostile rows; when it is kept, it
  // reads back as saved.
  DeviceRecord device = Marked();
  device.bootMode = 0;
  std::memcpy(device.modelNumber, loaded.modelNumber, sizeof device.modelNumber);
  std::memcpy(device.deviceName, loaded.deviceName, sizeof device.deviceName);
  device.serialNumber = loaded.serialNumber;
  device.build = loaded.build;
  if (service::SaveDevicesToRegistry(&device, 1) == service::kDeviceStoreOk && schema == 0) {
    DeviceRecord again = Marked();
    int result = service::LoadDeviceFromRegistry(&again);
    CheckLoaded(again, result);
    Require(result == service::kDeviceStoreOk);
    Require(std::strncmp(again.modelNumber, device.modelNumber, 32) == 0);
    Require(std::strncmp(again.deviceName, device.deviceName, 32) == 0);
    Require(again.serialNumber == device.serialNumber && again.build == device.build);
  }
  return 0;
}
