// The programming-start screen in the program's own process against a
// simulated bus, after a direct-mode discovery: a device whose boot address
// cannot be cleared is not sent into its loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/device_list.h"
#include "app/direct_mode.h"
#include "app/screen_state.h"
#include "app/settings_screens.h"
#include "app/zone_screens.h"
#include "service/bussim_child.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"

namespace {

// The field `name` of the device object that follows `"home_address": home`
// in bussim's state.
std::string DeviceField(const std::string& state, int home, const std::string& name) {
  const size_t device = state.find("\"home_address\": " + std::to_string(home) + ",");
  if (device == std::string::npos) return {};
  const size_t begin = state.rfind('{', device);
  size_t at = state.find("\"" + name + "\": ", begin);
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return state.substr(at, state.find_first_of(",}", at) - at);
}

class ZoneScreens : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitProgrammingWorker(); }
  void SetUp() override {
    char pattern[] = "/tmp/flashloader_zone.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    bus_.Stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  bool StartBus(const std::string& scenario) {
    std::ofstream(dir_ + "/bus.scn") << scenario;
    if (!bus_.Start({"--fast", "--scenario", dir_ + "/bus.scn", "--state", dir_ + "/state.json"}))
      return false;
    port_ = bus_.link();
    return true;
  }
  std::string FinalState() {
    bus_.Stop();
    std::ifstream in(dir_ + "/state.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, port_;
  servicetest::BusSim bus_;
};

// The device at the boot address refuses its new address: the device to be
// programmed would answer from its loader where that one still answers.
TEST_F(ZoneScreens, BootAddressThatCannotBeClearedEndsTheZoneUnprogrammed) {
  ASSERT_TRUE(StartBus(
      "device address=16 product=21 version=2.00.10 serial=1601 model=QRF-TC-2100\n"
      "member 17.1.1 u8 1 ro\n"
      "device address=20 product=20 version=2.00.10 serial=2001 model=QRF-TC-2000\n"));
  RunDirectMode(port_.c_str(), 20);
  ASSERT_EQ(screenState, ZONE_START);
  ASSERT_EQ(discoveredCount, 2);

  testing::internal::CaptureStdout();
  EXPECT_EQ(ZoneStartScreen(), SETTINGS_BACKUP);
  const int next = ProgramStartScreen();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(next, ZONE_START) << out;
  EXPECT_EQ(selectedIndex, 1) << "the zone was not ended";
  EXPECT_NE(out.find("Failed to change address\r\n"
                     "The device is not programmed: the device at address 1 could not be moved "
                     "out of its way.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Programming:"), std::string::npos) << out;
  EXPECT_EQ(programmingWorker.state.load(), ProgrammingState::IDLE)
      << "a job was started: " << ProgrammingStateName(programmingWorker.state.load());

  testing::internal::CaptureStderr();
  EXPECT_EQ(DirectModeExitCode(), DIRECT_UPGRADE_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("flashloader: the upgrade failed"),
            std::string::npos);

  const std::string state = FinalState();
  EXPECT_EQ(DeviceField(state, 20, "mode"), "\"application\"") << state;
  EXPECT_EQ(DeviceField(state, 20, "address"), "20") << state;
  EXPECT_EQ(DeviceField(state, 16, "address"), "16") << state;
}

// One record of the bus: the zone's device is its row by the zone's own
// record, so an address the zone changes (a restore moving the device home
// from the boot address) is the one the next zone reads. The neighbour
// moved off the boot address stays recorded while it is away, through the
// next zone's clearing and a rebuild of the record, and goes home at the end.
TEST_F(ZoneScreens, TheBusRecordFollowsTheZonesDeviceAndKeepsTheNeighbourAway) {
  ASSERT_TRUE(StartBus(
      "device address=16 product=21 version=2.00.13 serial=1601 model=QRF-TC-2100\n"
      "device address=17 product=20 version=2.00.10 serial=1701 model=QRF-TC-2000\n"
      "device address=18 product=20 version=2.00.10 serial=1801 model=QRF-TC-2000\n"));
  RunDirectMode(port_.c_str(), 17);
  ASSERT_EQ(screenState, ZONE_START);
  ASSERT_EQ(discoveredCount, 3);
  ASSERT_EQ(service::OpenBusPort(port_.c_str()), 0);
  LinkBusRecords();
  service::DeviceRecord& zoneDevice = eligibleDevices[0];
  BusRecord& bus = BusOf(zoneDevice);
  ASSERT_EQ(bus.count, 3);
  EXPECT_GE(BusRowOf(bus, &zoneDevice), 0) << "the zone's record is not the bus's row";

  testing::internal::CaptureStdout();
  ASSERT_TRUE(ClearBootAddress(bus, zoneDevice));
  uint8_t home = 0, at = 0;
  uint32_t serial = 0;
  ASSERT_TRUE(MovedNeighbour(bus, &home, &at, &serial));
  EXPECT_EQ(home, 16);
  EXPECT_EQ(at, 19);
  EXPECT_EQ(serial, 1601u);

  // The discovery's copy of the zone's device still says the boot address,
  // where the device came back after its upgrade before its restore moved
  // it home: the bus's record reads the zone's record, not that copy.
  for (int i = 0; i < discoveredCount; ++i)
    if (discoveredDevices[i].serialNumber == 1701) discoveredDevices[i].address = 16;
  LinkBusRecords();  // a rebuild keeps the neighbour away
  BusRecord& again = BusOf(zoneDevice);
  service::DeviceRecord other = {};
  for (int i = 0; i < again.count; ++i)
    if (again.rows[i]->serialNumber == 1801) other = *again.rows[i];
  ASSERT_EQ(other.serialNumber, 1801u);
  // The next zone finds the boot address free and the neighbour still away.
  EXPECT_TRUE(ClearBootAddress(again, other));
  ASSERT_TRUE(MovedNeighbour(again, &home, &at, &serial));
  EXPECT_EQ(at, 19);
  EXPECT_TRUE(RestoreMovedDevice(again));
  EXPECT_FALSE(MovedNeighbour(again, &home, &at, &serial));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  service::CloseBusPort(port_.c_str());

  const std::string state = FinalState();
  EXPECT_EQ(DeviceField(state, 16, "address"), "16") << state;
  EXPECT_EQ(DeviceField(state, 17, "address"), "17") << state;
  EXPECT_EQ(DeviceField(state, 18, "address"), "18") << state;
}

}  // namespace
