// The screens around programming, in the program's own process against a
// simulated device: the final write that follows the "-f" switch, and a
// device whose settings cannot be saved is left unprogrammed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>

#include "app/device_list.h"
#include "app/screens.h"
#include "app/settings_screens.h"
#include "backup/backup_worker.h"
#include "package/command_line_options.h"
#include "platform/sync.h"
#include "service/bus_scan.h"
#include "service/bussim_child.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"

namespace {

constexpr uint8_t kAddress = 17;

uint8_t NeverFound(const char*, uint8_t, uint8_t, uint32_t, const char*, uint32_t) { return 255; }

class SettingsScreens : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitProgrammingWorker();
    InitBackupWorker();
  }
  void SetUp() override {
    char pattern[] = "/tmp/flashloader_screens.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::ofstream(dir_ + "/bus.scn")
        << "device address=17 product=20 version=2.00.10 serial=1717 model=QRF-TC-2000 name=Hall\n"
           "member 1.1.13 enum 0\n";
    ASSERT_TRUE(bus_.Start({"--fast", "--scenario", dir_ + "/bus.scn"}));
    port_ = bus_.link();
    ASSERT_EQ(service::OpenBusPort(port_.c_str()), 0);
    ASSERT_EQ(service::ScanBus(port_.c_str(), kAddress, kAddress,
                               std::span<service::DeviceRecord>(eligibleDevices, 1)),
              1u);
    eligibleCount = 1;
    selectedIndex = 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        BackupStep();
        platform::SleepMs(10);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    thread_.join();
    SetBackupRecovery(nullptr);
    commandLineOptions = CommandLineOptions{{0}, 0, UNSET, UNSET, UNSET};
    service::CloseBusPort(port_.c_str());
    bus_.Stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  int FinalWriteValue() {
    service::MemberValue v;
    if (service::ReadMember(port_.c_str(), kAddress, 1, 13, 1, v) != 0) return -1;
    return static_cast<int>(v.value);
  }

  std::string dir_, port_;
  servicetest::BusSim bus_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

TEST_F(SettingsScreens, FinalWriteFollowsTheSwitchWhateverBackupSays) {
  const struct {
    int postFlashWrite;
    int expected;
  } cases[] = {{NO, 0}, {UNSET, 31}};
  for (const auto& c : cases) {
    commandLineOptions.settingsBackup = NO;  // no restore: the write alone
    commandLineOptions.postFlashWrite = c.postFlashWrite;
    EXPECT_EQ(SettingsRestoreScreen(), ZONE_FINISH);
    EXPECT_EQ(FinalWriteValue(), c.expected) << "-f " << c.postFlashWrite;
  }
}

TEST_F(SettingsScreens, ADeviceWhoseSettingsCannotBeSavedIsNotProgrammed) {
  // Every read of its identity goes to an address nobody holds, and the
  // search between tries finds nothing.
  eligibleDevices[0].address = 99;
  SetBackupRecovery(NeverFound);
  testing::internal::CaptureStdout();
  const int next = SettingsBackupScreen();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(next, ZONE_START) << out;
  EXPECT_EQ(selectedIndex, 1) << "the zone was not ended";
  EXPECT_EQ(lastZoneOutcome.skipped, 1);
  EXPECT_NE(out.find("Can't create backup for device settings.\r\n"), std::string::npos) << out;
  EXPECT_EQ(backupInProgress.load(), 0);
}

}  // namespace
