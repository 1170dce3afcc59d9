// The devices' identities kept in a real SQLite store in a folder of its own.
#include "service/device_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "service/port_identity.h"

namespace {

using service::DeviceRecord;
using service::LoadDeviceFromRegistry;
using service::SaveDevicesToRegistry;

DeviceRecord Running(const char* port, uint8_t address, uint32_t product, const char* name) {
  DeviceRecord r{};
  std::strcpy(r.portName, port);
  r.address = address;
  r.hardwareId = product;
  r.softwareId = 7;
  r.release = 2;
  r.prototype = 1;
  r.build = 12;
  r.serialNumber = 100000u + address;
  std::strcpy(r.modelNumber, "DKV100200300400");
  std::strcpy(r.deviceName, name);
  return r;
}

// A record for loading into: port and address set, every other byte a mark.
DeviceRecord Marked(const char* port, uint8_t address) {
  DeviceRecord r;
  std::memset(&r, 0x5A, sizeof r);
  std::strcpy(r.portName, port);
  r.address = address;
  return r;
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/device_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/state/devices.sqlite";
    if (const char* old = std::getenv("FLASHLOADER_STORE")) saved_ = old, hadStore_ = true;
    setenv("FLASHLOADER_STORE", file_.c_str(), 1);
  }
  void TearDown() override {
    if (hadStore_)
      setenv("FLASHLOADER_STORE", saved_.c_str(), 1);
    else
      unsetenv("FLASHLOADER_STORE");
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Rows of the database: key path -> (value name -> value as text).
  std::map<std::string, std::map<std::string, std::string>> Rows() {
    std::map<std::string, std::map<std::string, std::string>> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, name, data FROM store_values", -1, &stmt, nullptr),
              SQLITE_OK);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
      rows[text(0)][text(1)] = text(2);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  std::string dir_;
  std::string file_;
  std::string saved_;
  bool hadStore_ = false;
};

TEST_F(DeviceStoreTest, OneKeyPerPortAndAddressWithEightValues) {
  // The second product has no package: every running device is kept.
  DeviceRecord devices[] = {
      Running("/dev/ttyUSB12", 4, 20, "Boiler 1"),
      Running("/dev/ttyUSB12", 5, 99, "Chiller"),
  };
  ASSERT_EQ(SaveDevicesToRegistry(devices, 2), service::kDeviceStoreOk);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const std::string base = "Software\\Tarnell\\QR-FLEX\\Network\\ttyUSB12\\";
  ASSERT_EQ(rows.count(base + "4"), 1u);
  ASSERT_EQ(rows.count(base + "5"), 1u);
  const std::map<std::string, std::string> expected = {
      {"Model Number", "DKV100200300400"}, {"Device Name", "Chiller"},
      {"Serial Number", "100005"},         {"Hardware Id", "99"},
      {"Software Id", "7"},                {"Release", "2"},
      {"Prototype", "1"},                  {"Build", "12"},
  };
  EXPECT_EQ(rows[base + "5"], expected);
  EXPECT_EQ(rows[base + "4"].size(), 8u);

  DeviceRecord loaded = Marked("/dev/ttyUSB12", 4);
  ASSERT_EQ(LoadDeviceFromRegistry(&loaded), service::kDeviceStoreOk);
  EXPECT_STREQ(loaded.modelNumber, "DKV100200300400");
  EXPECT_STREQ(loaded.deviceName, "Boiler 1");
  EXPECT_EQ(loaded.serialNumber, 100004u);
  EXPECT_EQ(loaded.hardwareId, 20u);
  EXPECT_EQ(loaded.softwareId, 7u);
  EXPECT_EQ(loaded.release, 2u);
  EXPECT_EQ(loaded.prototype, 1u);
  EXPECT_EQ(loaded.build, 12u);
  // Not identity: left as they were.
  EXPECT_EQ(loaded.bootMode, 0x5A5A5A5A);
  EXPECT_EQ(loaded.aliasMatched, 0x5A5A5A5A);

  // The same port part by another path names the same key.
  DeviceRecord byOtherPath = Marked("/dev/serial/ttyUSB12", 5);
  EXPECT_EQ(LoadDeviceFromRegistry(&byOtherPath), service::kDeviceStoreOk);
  EXPECT_STREQ(byOtherPath.deviceName, "Chiller");
}

TEST_F(DeviceStoreTest, BootLoaderRecordsAreNotWritten) {
  DeviceRecord running = Running("/dev/ttyUSB0", 16, 20, "Boiler 1");
  ASSERT_EQ(SaveDevicesToRegistry(&running, 1), service::kDeviceStoreOk);

  DeviceRecord inLoader = Running("/dev/ttyUSB0", 16, 20, "");
  inLoader.bootMode = 1;
  std::strcpy(inLoader.modelNumber, "BOOT");
  inLoader.serialNumber = 0;
  DeviceRecord other = Running("/dev/ttyUSB0", 17, 20, "Boiler 2");
  DeviceRecord scan[] = {inLoader, other};
  ASSERT_EQ(SaveDevicesToRegistry(scan, 2), service::kDeviceStoreOk);

  DeviceRecord loaded = inLoader;
  ASSERT_EQ(LoadDeviceFromRegistry(&loaded), service::kDeviceStoreOk);
  EXPECT_STREQ(loaded.modelNumber, "DKV100200300400");
  EXPECT_STREQ(loaded.deviceName, "Boiler 1");
  EXPECT_EQ(loaded.serialNumber, 100016u);
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(DeviceStoreTest, UnknownKeyLeavesTheRecordUnchanged) {
  DeviceRecord before = Marked("/dev/ttyUSB0", 4);
  DeviceRecord record = before;
  // No store at all: nothing is created by looking.
  EXPECT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreFailed);
  EXPECT_NE(access(file_.c_str(), F_OK), 0);

  DeviceRecord stored = Running("/dev/ttyUSB0", 5, 20, "Boiler 1");
  ASSERT_EQ(SaveDevicesToRegistry(&stored, 1), service::kDeviceStoreOk);
  const DeviceRecord misses[] = {Marked("/dev/ttyUSB0", 4), Marked("/dev/ttyUSB1", 5),
                                 Marked("", 5)};
  for (const DeviceRecord& miss : misses) {
    record = miss;
    EXPECT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreFailed) << miss.portName;
    EXPECT_EQ(std::memcmp(&record, &miss, sizeof record), 0) << miss.portName;
  }
}

TEST_F(DeviceStoreTest, MissingValuesLeaveTheirFields) {
  DeviceRecord stored = Running("/dev/ttyUSB0", 5, 20, "Boiler 1");
  ASSERT_EQ(SaveDevicesToRegistry(&stored, 1), service::kDeviceStoreOk);
  Sql("DELETE FROM store_values WHERE name IN ('Device Name', 'Build', 'Serial Number')");

  DeviceRecord record = Marked("/dev/ttyUSB0", 5);
  const DeviceRecord before = record;
  ASSERT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreOk);
  EXPECT_STREQ(record.modelNumber, "DKV100200300400");
  EXPECT_EQ(record.hardwareId, 20u);
  EXPECT_EQ(std::memcmp(record.deviceName, before.deviceName, sizeof record.deviceName), 0);
  EXPECT_EQ(record.build, before.build);
  EXPECT_EQ(record.serialNumber, before.serialNumber);

  // A key with no values at all still exists.
  Sql("DELETE FROM store_values");
  record = before;
  EXPECT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreOk);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

// Texts read back are cut to 32 characters, whatever the store or the record
// held.
TEST_F(DeviceStoreTest, TextsReadBackFitTheirFields) {
  DeviceRecord full = Running("/dev/ttyUSB0", 6, 20, "");
  std::memset(full.modelNumber, 'M', sizeof full.modelNumber);  // no terminator
  std::memset(full.deviceName, 'N', sizeof full.deviceName - 1);
  full.deviceName[sizeof full.deviceName - 1] = '\0';
  ASSERT_EQ(SaveDevicesToRegistry(&full, 1), service::kDeviceStoreOk);
  Sql("UPDATE store_values SET data = printf('%.5000c', 'Z') WHERE name = 'Model Number'");

  DeviceRecord record = Marked("/dev/ttyUSB0", 6);
  ASSERT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreOk);
  EXPECT_EQ(std::string(record.modelNumber), std::string(32, 'Z'));
  EXPECT_EQ(std::string(record.deviceName), std::string(32, 'N'));
  // The device name's field is longer than what is read into it.
  EXPECT_EQ(record.deviceName[33], 0x5A);
  EXPECT_EQ(record.deviceName[34], 0x5A);
}

// A store that cannot be written: the save says so, and nothing stops.
TEST_F(DeviceStoreTest, StoreThatCannotBeWritten) {
  std::string plainFile = dir_ + "/plain";
  ASSERT_EQ(std::system(("echo x > '" + plainFile + "'").c_str()), 0);
  setenv("FLASHLOADER_STORE", (plainFile + "/devices.sqlite").c_str(), 1);
  DeviceRecord device = Running("/dev/ttyUSB0", 4, 20, "Boiler 1");
  EXPECT_EQ(SaveDevicesToRegistry(&device, 1), service::kDeviceStoreFailed);
  DeviceRecord record = Marked("/dev/ttyUSB0", 4);
  const DeviceRecord before = record;
  EXPECT_EQ(LoadDeviceFromRegistry(&record), service::kDeviceStoreFailed);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);

  // Not a database: refused, and the file is left alone.
  setenv("FLASHLOADER_STORE", plainFile.c_str(), 1);
  EXPECT_EQ(SaveDevicesToRegistry(&device, 1), service::kDeviceStoreFailed);
  EXPECT_EQ(std::system(("test \"$(cat '" + plainFile + "')\" = x").c_str()), 0);
}

// The devices remembered on a port, as "serial@address name".
std::set<std::string> Seen(const char* port) {
  DeviceRecord out[40];
  const int n = service::ListSeenDevices(port, out, 40);
  std::set<std::string> seen;
  for (int i = 0; i < n; ++i) {
    EXPECT_STREQ(out[i].portName, port);
    EXPECT_EQ(out[i].bootMode, 0);
    seen.insert(std::to_string(out[i].serialNumber) + "@" + std::to_string(out[i].address) + " " +
                out[i].deviceName);
  }
  return seen;
}

// Who was seen on a port is kept by serial number, per port: a device that
// moved is one device, one in its loader or without a serial number says no
// one, and another port's devices are its own.
TEST_F(DeviceStoreTest, SeenDevicesByPortAndSerialNumber) {
  EXPECT_TRUE(Seen("/dev/ttyUSB0").empty()) << "no store yet";
  EXPECT_NE(access(file_.c_str(), F_OK), 0) << "looking made the store";

  DeviceRecord inLoader = Running("/dev/ttyUSB0", 16, 20, "");
  inLoader.bootMode = 1;
  DeviceRecord noSerial = Running("/dev/ttyUSB0", 9, 20, "Anon");
  noSerial.serialNumber = 0;
  const DeviceRecord first[] = {Running("/dev/ttyUSB0", 4, 20, "Boiler 1"),
                                Running("/dev/ttyUSB0", 5, 99, "Chiller"), inLoader, noSerial,
                                Running("/dev/ttyUSB1", 4, 20, "Press")};
  ASSERT_EQ(service::RememberSeenDevices(first, 5), service::kDeviceStoreOk);
  EXPECT_EQ(Seen("/dev/ttyUSB0"), (std::set<std::string>{"100004@4 Boiler 1", "100005@5 Chiller"}));
  EXPECT_EQ(Seen("/dev/ttyUSB1"), (std::set<std::string>{"100004@4 Press"}));

  // Boiler 1 now answers at 7 under a new name; Chiller is not in this
  // discovery and stays remembered.
  DeviceRecord moved = Running("/dev/ttyUSB0", 7, 20, "Boiler One");
  moved.serialNumber = 100004;
  ASSERT_EQ(service::RememberSeenDevices(&moved, 1), service::kDeviceStoreOk);
  EXPECT_EQ(Seen("/dev/ttyUSB0"),
            (std::set<std::string>{"100004@7 Boiler One", "100005@5 Chiller"}));

  // The whole identity comes back, for the line that names a missing device.
  DeviceRecord out[4];
  ASSERT_EQ(service::ListSeenDevices("/dev/ttyUSB1", out, 4), 1);
  EXPECT_STREQ(out[0].modelNumber, "DKV100200300400");
  EXPECT_EQ(out[0].hardwareId, 20u);
  EXPECT_EQ(out[0].release, 2u);
  EXPECT_EQ(out[0].build, 12u);
  // No more than there is room for.
  EXPECT_EQ(service::ListSeenDevices("/dev/ttyUSB0", out, 1), 1);

  // The port is its whole name as given: two buses whose names end alike are
  // two buses, and a name with the store's separator in it is one port.
  service::NotePortIdentity("/dev/pts/41", "/plant/a/bus0");
  service::NotePortIdentity("/dev/pts/42", "/plant/b/bus0");
  service::NotePortIdentity("/dev/pts/43", "\\\\.\\COM3");
  const DeviceRecord buses[] = {Running("/dev/pts/41", 4, 20, "A"),
                                Running("/dev/pts/42", 5, 20, "B"),
                                Running("/dev/pts/43", 6, 20, "C")};
  ASSERT_EQ(service::RememberSeenDevices(buses, 3), service::kDeviceStoreOk);
  EXPECT_EQ(Seen("/dev/pts/41"), (std::set<std::string>{"100004@4 A"}));
  EXPECT_EQ(Seen("/dev/pts/42"), (std::set<std::string>{"100005@5 B"}));
  EXPECT_EQ(Seen("/dev/pts/43"), (std::set<std::string>{"100006@6 C"}));
  EXPECT_EQ(service::ForgetSeenDevice("\\\\.\\COM3", 100006), service::kDeviceStoreOk);
  EXPECT_TRUE(Seen("/dev/pts/43").empty());
}

// The port is keyed as the user named it, whatever terminal it leads to
// today; a device forgotten is no longer listed until it is seen again.
TEST_F(DeviceStoreTest, ForgottenDevicesAreNotListedUntilSeenAgain) {
  const char given[] = "/dev/serial/by-id/usb-FTDI_A10K-if00-port0";
  service::NotePortIdentity("/dev/ttyUSB3", given);
  const DeviceRecord seen[] = {Running("/dev/ttyUSB3", 4, 20, "Boiler 1"),
                               Running("/dev/ttyUSB3", 5, 20, "Boiler 2"),
                               Running("/dev/ttyUSB2", 4, 20, "Other bus")};
  ASSERT_EQ(service::RememberSeenDevices(seen, 3), service::kDeviceStoreOk);
  // After a replug the adapter is another terminal: the same devices.
  service::NotePortIdentity("/dev/ttyUSB7", given);
  EXPECT_EQ(Seen("/dev/ttyUSB7"),
            (std::set<std::string>{"100004@4 Boiler 1", "100005@5 Boiler 2"}));

  struct Case {
    const char* port;
    uint32_t serial;
    int result;
  } cases[] = {
      {"/dev/ttyUSB9", 100004, service::kDeviceStoreFailed},  // not this device's port
      {given, 123, service::kDeviceStoreFailed},              // never seen there
      {given, 100004, service::kDeviceStoreOk},
      {given, 100004, service::kDeviceStoreFailed},           // forgotten already
  };
  for (const Case& c : cases)
    EXPECT_EQ(service::ForgetSeenDevice(c.port, c.serial), c.result) << c.port << " " << c.serial;
  EXPECT_EQ(Seen("/dev/ttyUSB7"), (std::set<std::string>{"100005@5 Boiler 2"}));
  EXPECT_EQ(Seen("/dev/ttyUSB2"), (std::set<std::string>{"100004@4 Other bus"}))
      << "the same serial number on another port is another device's";

  // Back on the bus: remembered again.
  DeviceRecord back = Running("/dev/ttyUSB7", 6, 20, "Boiler 1");
  back.serialNumber = 100004;
  ASSERT_EQ(service::RememberSeenDevices(&back, 1), service::kDeviceStoreOk);
  EXPECT_EQ(Seen("/dev/ttyUSB7"),
            (std::set<std::string>{"100004@6 Boiler 1", "100005@5 Boiler 2"}));
}

// Keys under the port that this program did not write are no devices.
TEST_F(DeviceStoreTest, SeenKeysWithoutTheirValuesAreNoDevices) {
  const DeviceRecord seen[] = {Running("/dev/ttyUSB0", 4, 20, "Boiler 1"),
                               Running("/dev/ttyUSB0", 5, 20, "Boiler 2")};
  ASSERT_EQ(service::RememberSeenDevices(seen, 2), service::kDeviceStoreOk);
  Sql("DELETE FROM store_values WHERE key LIKE '%\\100005' AND name = 'Address'");
  EXPECT_EQ(Seen("/dev/ttyUSB0"), (std::set<std::string>{"100004@4 Boiler 1"}));
}

}  // namespace
