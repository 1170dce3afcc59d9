// The programming worker and the flash download against simulated devices
// (bussim as a child process), through the worker's own interface. The
// conversation's fixed pauses are shortened; everything else is real.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "package/command_line_options.h"
#include "service/bus_scan.h"
#include "service/device_store.h"
#include "upgrade/prompt_console.h"
#include "upgrade/relocation.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"
#include "worker_harness.h"

namespace {

using namespace upgradetest;
using service::DeviceRecord;
using simtest::Field;

constexpr uint32_t kUpgradeLimitMs = 150000;

DeviceRecord Record(const char* port, uint8_t address, uint32_t product, const char* model,
                    uint32_t serial) {
  DeviceRecord record{};
  std::snprintf(record.portName, sizeof record.portName, "%s", port);
  record.address = address;
  record.hardwareId = product;
  std::snprintf(record.modelNumber, sizeof record.modelNumber, "%s", model);
  record.serialNumber = serial;
  return record;
}

class UpgradeOnBus : public testing::Test {
 protected:
  void SetUp() override {
    ops_ = ShortPauseOps();
    SetUpgradeOps(&ops_);
    commandLineOptions.postFlashWrite = UNSET;
    worker_.Start();
  }
  void TearDown() override {
    worker_.Stop();
    service::CloseBusPort(sim_.port());
    SetUpgradeOps(nullptr);
    commandLineOptions.postFlashWrite = UNSET;
  }
  bool StartSim(const std::string& device, std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--fast", "--image", SampleImage(), "--add-device", device};
    options.insert(options.end(), more.begin(), more.end());
    return sim_.Start(options);
  }
  // Upgrades the device at `address` and checks that it ended well. On a
  // lossy line the final write may be lost, which ends the upgrade as well
  // (a device may restart on it before it answers): it is checked only on a
  // clean line.
  void UpgradeAndCheck(uint8_t address, bool cleanLine = true) {
    DeviceRecord record = Record(sim_.port(), address, 20, "QRF-TC-2000", 4242);
    StartProgramming(record);
    ASSERT_EQ(WaitJob(kUpgradeLimitMs), PROGRAMMING_OK);
    EXPECT_EQ(ProgrammingPercent(), 100);
    EXPECT_EQ(record.address, address);
    if (cleanLine) {
      service::MemberValue final;
      EXPECT_EQ(service::ReadMember(sim_.port(), address, 1, 13, 1, final), 0);
      EXPECT_EQ(final.value, 31u) << "the final write";
    }
    const std::string device = sim_.StopAndDevice(0);
    lastDevice_ = device;
    EXPECT_EQ(Field(device, "flash_matches_image"), "true") << device;
    EXPECT_EQ(Field(device, "version"), "\"2.00.13\"") << device;
    EXPECT_EQ(Field(device, "mode"), "\"application\"") << device;
    EXPECT_EQ(Field(device, "address"), std::to_string(address)) << device;
  }

  UpgradeOps ops_;
  WorkerThread worker_;
  SimBus sim_;
  std::string lastDevice_;  // the simulator's state of the device after UpgradeAndCheck
};

constexpr char kDevice[] = "address=17,product=20,version=2.00.10,serial=4242,model=QRF-TC-2000,reboot-ms=50";

TEST_F(UpgradeOnBus, WholeImageGoesInAndTheNewVersionRuns) {
  ASSERT_TRUE(StartSim(kDevice));
  UpgradeAndCheck(17);
}

// One frame in twenty lost and one in a hundred damaged, on every exchange
// of the conversation: requests go again, lost devices are found again.
TEST_F(UpgradeOnBus, LossyLineStillEndsWithTheImage) {
  ASSERT_TRUE(StartSim(std::string(kDevice) + ",drop-rate=0.05,corrupt-rate=0.01", {"--rng-start", "11"}));
  UpgradeAndCheck(17, false);
}

// An acknowledgement that names the next chunk early, and one that repeats
// the one before among the last chunks, where nothing is left to send that
// would rewind the transfer.
TEST_F(UpgradeOnBus, EarlyAndRepeatedAcknowledgements) {
  ASSERT_TRUE(StartSim(std::string(kDevice) + ",ack-ahead=5,ack-repeat=1765"));
  UpgradeAndCheck(17);
}

// The new firmware comes back talking Modbus: the ping after EF goes
// unanswered, and the search switches the device back to the native bus.
TEST_F(UpgradeOnBus, DeviceBackInModbusAfterTheUpgradeIsSwitchedAndFinished) {
  ASSERT_TRUE(StartSim(std::string(kDevice) + ",modbus-after-upgrade"));
  UpgradeAndCheck(17);
  EXPECT_EQ(Field(lastDevice_, "modbus_requests"), "1") << lastDevice_;
}

// The sample image with one data byte changed: a device told to expect it
// finds the image it was sent wrong and stays in its boot loader after EF.
std::string WriteOtherImage(const std::string& dir) {
  std::ifstream in(SampleImage());
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = text.str();
  // The first data record: ":LLAAAATT" then its data; flip its first byte
  // and mend the record's checksum.
  const size_t record = hex.find(":", hex.find(":") + 1);
  const size_t end = hex.find_first_of("\r\n", record);
  std::vector<unsigned> bytes;
  for (size_t i = record + 1; i + 1 < end; i += 2)
    bytes.push_back(static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  bytes[4] ^= 0xFF;
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  bytes.back() = (0x100 - (sum & 0xFF)) & 0xFF;
  std::string line = ":";
  char two[3];
  for (unsigned b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  hex.replace(record, end - record, line);
  const std::string path = dir + "/other.hex";
  std::ofstream(path) << hex;
  return path;
}

// The new image does not start: every EF brings the device back into its
// loader after a restart of half a second. The upgrade ends as failed after
// a bounded number of tries, each a few seconds rather than a minute's search.
TEST_F(UpgradeOnBus, DeviceThatStaysInItsLoaderEndsTheUpgradeAsFailed) {
  char dir[] = "/tmp/fuXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = WriteOtherImage(dir);
  ASSERT_TRUE(sim_.Start({"--fast", "--image", image, "--add-device",
                          "address=17,product=20,version=2.00.10,serial=4242,model=QRF-TC-2000,"
                          "reboot-ms=500"}));
  DeviceRecord record = Record(sim_.port(), 17, 20, "QRF-TC-2000", 4242);
  testing::internal::CaptureStdout();
  StartProgramming(record);
  const int result = WaitJob(kUpgradeLimitMs);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, PROGRAMMING_STAYS_IN_LOADER);
  EXPECT_NE(out.find(" The device stays in its boot loader"), std::string::npos) << out;
  const std::string device = sim_.StopAndDevice(0);
  unlink(image.c_str());
  rmdir(dir);
  EXPECT_EQ(Field(device, "mode"), "\"loader\"") << device;
  // Asked again, at a pace, for the whole limit: a restart of half a second
  // and EF at most every half second make a few tries, not one.
  EXPECT_GT(std::stoi(Field(device, "failed_exits")), 2) << device;
}

TEST_F(UpgradeOnBus, ProgrammingErrorStopsEverything) {
  ASSERT_TRUE(StartSim(std::string(kDevice) + ",chunk-error=100"));
  DeviceRecord record = Record(sim_.port(), 17, 20, "QRF-TC-2000", 4242);
  testing::internal::CaptureStdout();
  StartProgramming(record);
  while (transfer.halted.load() == 0 && WaitProgrammingWorker(500) == PROGRAMMING_RUNNING) {
  }
  const uint32_t sent = transfer.chunksSent.load();
  EXPECT_EQ(WaitJob(3000), PROGRAMMING_RUNNING);  // it never ends by itself
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\r\nPROGRAMMING ERROR (0x8A)\r\n"
                     "Please Power Cycle The Unit and Restart This Application.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(transfer.chunksSent.load(), sent);
  EXPECT_LT(transfer.chunksAcked.load(), 100u);
  const std::string device = sim_.StopAndDevice(0);
  EXPECT_EQ(Field(device, "mode"), "\"loader\"") << device;
  EXPECT_EQ(Field(device, "programming_errors"), "1") << device;
}

// ---- relocation and recovery ----------------------------------------------

class RelocationOnBus : public testing::Test {
 protected:
  void TearDown() override {
    service::CloseBusPort(sim_.port());
    SetPromptConsole(nullptr);
  }
  bool Start(std::vector<std::string> devices) {
    std::vector<std::string> options = {"--fast"};
    for (auto& d : devices) {
      options.push_back("--add-device");
      options.push_back(d);
    }
    return sim_.Start(options) && service::OpenBusPort(sim_.port()) == 0;
  }
  SimBus sim_;
};

TEST_F(RelocationOnBus, DeviceFallenIntoModbusIsSwitchedBackAndFound) {
  ASSERT_TRUE(Start({"address=17,product=20,serial=99,model=QRF-TC-2000,modbus"}));
  EXPECT_EQ(service::PingDevice(sim_.port(), 17), 0);
  EXPECT_EQ(RecoverDevice(sim_.port(), 17, 17, 20, "QRF-TC-2000", 99), 17);
  EXPECT_EQ(service::PingDevice(sim_.port(), 17), 1);
  const std::string device = sim_.StopAndDevice(0);
  EXPECT_EQ(Field(device, "modbus_requests"), "1") << device;
}

// A bus's record of a discovery's list: each record a row, home where found.
BusRecord RecordOf(DeviceRecord* list, int count) {
  BusRecord bus;
  ResetBusRecord(bus);
  for (int i = 0; i < count; ++i) AddBusRow(bus, &list[i], list[i].address);
  return bus;
}

TEST_F(RelocationOnBus, BootAddressClearedAndRestored) {
  ASSERT_TRUE(Start({"address=16,product=21,serial=1,model=QRF-TC-2100",
                     "address=17,product=21,serial=2,model=QRF-TC-2100",
                     "address=18,product=21,serial=3,model=QRF-TC-2100",
                     "address=20,product=20,serial=4,model=QRF-TC-2000"}));
  DeviceRecord list[kScanCapacity] = {};
  const int count = service::ScanBus(sim_.port(), 16, 31, list);
  ASSERT_EQ(count, 4);
  BusRecord bus = RecordOf(list, count);
  ASSERT_TRUE(ClearBootAddress(bus, list[3]));
  EXPECT_EQ(list[0].address, 19);  // the lowest address nobody uses
  EXPECT_EQ(BusModeOf(bus, 0), BusMode::AWAY);
  EXPECT_EQ(service::PingDevice(sim_.port(), 16), 0);
  EXPECT_EQ(service::PingDevice(sim_.port(), 19), 1);
  // A second zone of the same boot address finds it free: the neighbour
  // stays away, still recorded.
  ASSERT_TRUE(ClearBootAddress(bus, list[1]));
  EXPECT_EQ(list[0].address, 19);
  ASSERT_TRUE(RestoreMovedDevice(bus));
  EXPECT_EQ(list[0].address, 16);
  EXPECT_EQ(BusModeOf(bus, 0), BusMode::RUNNING);
  EXPECT_EQ(service::PingDevice(sim_.port(), 16), 1);
  EXPECT_EQ(service::PingDevice(sim_.port(), 19), 0);
  EXPECT_TRUE(RestoreMovedDevice(bus));  // nothing moved since: nothing to do
}

// Two buses scanned one after the other, each with a device at 16; the
// other bus comes first in the list and its port is closed again, as
// discovery leaves it. Only the devices on the programmed device's own bus
// count, both for the one in the way and for the free address.
TEST_F(RelocationOnBus, BootAddressClearedOnTheProgrammedDevicesOwnBus) {
  SimBus other;
  ASSERT_TRUE(other.Start({"--fast", "--add-device", "address=16,product=21,serial=11,model=QRF-TC-2100",
                           "--add-device", "address=17,product=21,serial=12,model=QRF-TC-2100"}));
  ASSERT_EQ(service::OpenBusPort(other.port()), 0);
  DeviceRecord list[2 * kScanCapacity] = {};
  int count = service::ScanBus(other.port(), 16, 31, std::span<DeviceRecord>(list, kScanCapacity));
  service::CloseBusPort(other.port());
  ASSERT_EQ(count, 2);

  ASSERT_TRUE(Start({"address=16,product=21,serial=1,model=QRF-TC-2100",
                     "address=20,product=20,serial=4,model=QRF-TC-2000"}));
  count += service::ScanBus(sim_.port(), 16, 31,
                            std::span<DeviceRecord>(list + count, kScanCapacity));
  ASSERT_EQ(count, 4);
  ASSERT_EQ(list[2].serialNumber, 1u);

  // The other bus's devices are no rows of this bus's record.
  BusRecord bus = RecordOf(list + 2, 2);
  ASSERT_TRUE(ClearBootAddress(bus, list[3]));
  EXPECT_EQ(list[2].address, 17);  // free on this bus, though the other has a device there
  EXPECT_EQ(list[0].address, 16);
  EXPECT_EQ(list[1].address, 17);
  EXPECT_EQ(service::PingDevice(sim_.port(), 16), 0);
  EXPECT_EQ(service::PingDevice(sim_.port(), 17), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(RestoreMovedDevice(bus));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  EXPECT_EQ(list[2].address, 16);
  EXPECT_EQ(service::PingDevice(sim_.port(), 16), 1);
  EXPECT_EQ(service::PingDevice(sim_.port(), 17), 0);

  EXPECT_EQ(Field(other.StopAndDevice(0), "address"), "16");
  EXPECT_EQ(Field(other.StopAndDevice(1), "address"), "17");
}

TEST(Relocation, EveryAddressOfTheRangeTakenMovesNothing) {
  DeviceRecord list[16] = {};
  for (int i = 0; i < 16; ++i) {
    std::snprintf(list[i].portName, sizeof list[i].portName, "/nonexistent/tty");
    list[i].address = static_cast<uint8_t>(16 + i);
    list[i].hardwareId = 20;
  }
  BusRecord bus = RecordOf(list, 16);
  EXPECT_FALSE(ClearBootAddress(bus, list[5]));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(list[i].address, 16 + i);
  EXPECT_TRUE(RestoreMovedDevice(bus));
}

// The key the user presses moves the device at 16 away, as the prompt asks.
std::string movePort;
int keysPressed = 0;
platform::ConsolePosition Cursor() { return {0, 3}; }
void SetCursor(platform::ConsolePosition) {}
void Clear(int16_t) {}
int MoveAwayFrom16() {
  ++keysPressed;
  service::MemberValue to;
  to.type = service::VALUE_U8;
  to.value = DisplayAddress(25);
  service::WriteMember(movePort.c_str(), 16, 17, 1, 1, to);
  return ' ';
}
constexpr PromptConsole kMovingConsole = {
    .getCursor = Cursor, .setCursor = SetCursor, .clearLine = Clear, .waitForKey = MoveAwayFrom16};

TEST_F(RelocationOnBus, Address16PromptUntilTheDeviceThereHasMoved) {
  ASSERT_TRUE(Start({"address=16,product=21,serial=1,model=QRF-TC-2100",
                     "address=18,product=20,serial=4,model=QRF-TC-2000"}));
  movePort = sim_.port();
  keysPressed = 0;
  SetPromptConsole(&kMovingConsole);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CheckAddress16(sim_.port(), 18, 17), 0);  // product 17 is never asked
  EXPECT_EQ(CheckAddress16(sim_.port(), 18, 20), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Please move the device at address 1 to an unused address. "), std::string::npos);
  EXPECT_EQ(keysPressed, 1);
  EXPECT_EQ(service::PingDevice(sim_.port(), 25), 1);
}

// An unattended run has nobody to press a key: a device in the way is left
// where it is, and the prompt gives up instead of waiting.
int Nobody() { return kNobodyAtTheKeys; }
constexpr PromptConsole kNobodyConsole = {
    .getCursor = Cursor, .setCursor = SetCursor, .clearLine = Clear, .waitForKey = Nobody};

TEST_F(RelocationOnBus, NobodyAtTheKeysLeavesTheDeviceInTheWayAndGivesUp) {
  ASSERT_TRUE(Start({"address=16,product=21,serial=1,model=QRF-TC-2100",
                     "address=18,product=20,serial=4,model=QRF-TC-2000"}));
  SetPromptConsole(&kNobodyConsole);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CheckAddress16(sim_.port(), 18, 20), kAddress16Occupied);
  service::DeviceRecord mover = {};
  std::snprintf(mover.portName, sizeof mover.portName, "%s", sim_.port());
  mover.address = 18;
  EXPECT_FALSE(ChangeDeviceAddress(mover, 18, 16));
  const std::string out = testing::internal::GetCapturedStdout();
  SetPromptConsole(nullptr);
  EXPECT_NE(out.find(" Please move the device at address 1 to an unused address. "), std::string::npos);
  EXPECT_EQ(service::PingDevice(sim_.port(), 16), 1);
  EXPECT_EQ(service::PingDevice(sim_.port(), 18), 1) << "moved onto a device nobody moved away";
}

// The version a record keeps after the upgrade is the device's only when
// the device answered running with its serial number; otherwise the record
// says so and keeps what it had.
TEST_F(RelocationOnBus, ReidentifySaysWhetherTheDeviceToldItsVersion) {
  ASSERT_TRUE(Start({"address=18,product=20,serial=31337,model=QRF-TC-2000,version=2.00.13",
                     "address=20,product=20,serial=4,model=QRF-TC-2000,version=2.00.13"}));
  const struct {
    uint8_t address;
    uint32_t serial;
    bool read;
    uint32_t build;
  } cases[] = {
      {18, 31337, true, 13},  // it answered: its version now
      {19, 31337, false, 10}, // nobody there
      {20, 31337, false, 10}, // another device there
  };
  for (const auto& c : cases) {
    DeviceRecord record = Record(sim_.port(), c.address, 20, "QRF-TC-2000", c.serial);
    record.release = 2;
    record.build = 10;
    EXPECT_EQ(ReidentifyDevice(record), c.read) << int(c.address);
    EXPECT_EQ(record.build, c.build) << int(c.address);
  }
}

// The upgrade left the device with a model number of 'X's, and the record
// knows no better; the store still holds its identity from the scan before (a
// real store in a file of the test's own).
TEST_F(RelocationOnBus, IdentityLostByTheUpgradeIsWrittenBackFromTheStore) {
  ASSERT_TRUE(Start({"address=18,product=20,serial=31337,model=XXXXXXXXXXX,name=Lab"}));
  const std::string store = std::string(sim_.dir()) + "/devices.sqlite";
  setenv("FLASHLOADER_STORE", store.c_str(), 1);
  DeviceRecord before = Record(sim_.port(), 18, 20, "QRF-TC-2000", 31337);
  std::snprintf(before.deviceName, sizeof before.deviceName, "Lab");
  ASSERT_EQ(service::SaveDevicesToRegistry(&before, 1), service::kDeviceStoreOk);

  DeviceRecord record = Record(sim_.port(), 18, 20, "XXXXXXXXXXX", 31337);
  std::snprintf(record.deviceName, sizeof record.deviceName, "?");
  ReidentifyDevice(record);
  unsetenv("FLASHLOADER_STORE");
  unlink(store.c_str());
  EXPECT_STREQ(record.modelNumber, "QRF-TC-2000");
  DeviceRecord now{};
  ASSERT_EQ(service::ReadDeviceInfo(sim_.port(), 18, 1, now), 1);
  EXPECT_STREQ(now.modelNumber, "QRF-TC-2000");
  EXPECT_STREQ(now.deviceName, "Lab");
  EXPECT_EQ(now.serialNumber, 31337u);
}

// The record kept the identity the device reported before the upgrade: the
// device is found by its serial number, and that identity goes back without
// the store, whatever the store says of the address (here another device's).
TEST_F(RelocationOnBus, IdentityLostByTheUpgradeIsFoundAndWrittenBackFromTheRecord) {
  ASSERT_TRUE(Start({"address=16,product=20,serial=31337,model=XXXXXXXXXXX,name=Lab",
                     "address=20,product=20,serial=31338,model=XXXXXXXXXXX,name=Other"}));
  const std::string store = std::string(sim_.dir()) + "/devices.sqlite";
  setenv("FLASHLOADER_STORE", store.c_str(), 1);
  DeviceRecord neighbour = Record(sim_.port(), 16, 20, "QRF-TC-2000", 1600);
  std::snprintf(neighbour.deviceName, sizeof neighbour.deviceName, "Neighbour");
  ASSERT_EQ(service::SaveDevicesToRegistry(&neighbour, 1), service::kDeviceStoreOk);

  DeviceRecord record = Record(sim_.port(), 17, 20, "QRF-TC-2000", 31337);
  std::snprintf(record.deviceName, sizeof record.deviceName, "Lab");
  const struct {
    const char* model;
    uint32_t serial;
    uint8_t found;
  } searches[] = {
      {"QRF-TC-2000", 31337, 16},
      {"QRF-TC-2000", 31338, 20},
      {"QRF-TC-2000", 31339, kNoDevice},  // nobody's serial number
  };
  for (const auto& c : searches)
    EXPECT_EQ(FindDeviceByIdentity(sim_.port(), 16, 20, c.model, c.serial), c.found)
        << c.model << " " << c.serial;
  record.address = FindDeviceByIdentity(sim_.port(), 16, 20, record.modelNumber, 31337);
  ReidentifyDevice(record);
  unsetenv("FLASHLOADER_STORE");
  unlink(store.c_str());
  EXPECT_STREQ(record.modelNumber, "QRF-TC-2000");
  DeviceRecord now{};
  ASSERT_EQ(service::ReadDeviceInfo(sim_.port(), 16, 1, now), 1);
  EXPECT_STREQ(now.modelNumber, "QRF-TC-2000");
  EXPECT_STREQ(now.deviceName, "Lab");
  EXPECT_EQ(now.serialNumber, 31337u);
  // Repaired, the device answers to its identity exactly.
  EXPECT_EQ(FindDeviceByIdentity(sim_.port(), 16, 16, "QRF-TC-2000", 31337), 16);
}

TEST_F(RelocationOnBus, IdentityUnknownToTheStoreIsLeftAlone) {
  ASSERT_TRUE(Start({"address=18,product=20,serial=31337,model=XXXXXXXXXXX,name=Lab"}));
  const std::string store = std::string(sim_.dir()) + "/devices.sqlite";
  setenv("FLASHLOADER_STORE", store.c_str(), 1);
  DeviceRecord record = Record(sim_.port(), 18, 20, "XXXXXXXXXXX", 31337);
  EXPECT_FALSE(CheckIdentity(record));
  unsetenv("FLASHLOADER_STORE");
  unlink(store.c_str());
  DeviceRecord now{};
  ASSERT_EQ(service::ReadDeviceInfo(sim_.port(), 18, 1, now), 1);
  EXPECT_STREQ(now.modelNumber, "XXXXXXXXXXX");
}

}  // namespace
