// The screens around programming, in the program's own process against a
// simulated device: the final write that follows the "-f" switch, a device
// whose settings cannot be saved is left unprogrammed, and the record follows
// a device that its restore moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/device_list.h"
#include "app/screen_state.h"
#include "app/settings_screens.h"
#include "app/unattended/zone_record.h"
#include "backup/backup_worker.h"
#include "package/command_line_options.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "service/bus_scan.h"
#include "service/bussim_child.h"
#include "service/device_services.h"
#include "service/port_identity.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"
#include "upgrade/relocation.h"

namespace {

constexpr uint8_t kAddress = 17;

uint8_t NeverFound(const char*, uint8_t, uint8_t, uint32_t, const char*, uint32_t) { return 255; }
uint8_t AtItsAddress(const char*, uint8_t, uint8_t, uint32_t, const char*, uint32_t) {
  return kAddress;
}

bool BackupFileLeft() { return std::system("ls *.tbi >/dev/null 2>&1") == 0; }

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
    ASSERT_NO_FATAL_FAILURE(StartBus({}));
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
  // (Re)starts the simulator with these further options; the zone is its device.
  void StartBus(const std::vector<std::string>& extra) {
    if (!port_.empty()) {
      service::CloseBusPort(port_.c_str());
      bus_.Stop();
    }
    std::vector<std::string> args = {"--fast", "--scenario", dir_ + "/bus.scn"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(bus_.Start(args));
    port_ = bus_.link();
    ASSERT_EQ(service::OpenBusPort(port_.c_str()), 0);
    ASSERT_EQ(service::ScanBus(port_.c_str(), kAddress, kAddress,
                               std::span<service::DeviceRecord>(eligibleDevices, 1)),
              1u);
    eligibleCount = 1;
    selectedIndex = 0;
    ResetZoneOutcome();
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

TEST_F(SettingsScreens, ABackupThatLeftNoFileStopsTheZoneAPartOfOneGoesOn) {
  // A failed request is asked again at once, where the device is.
  SetBackupRecovery(AtItsAddress);
  const struct {
    const char* fault;
    int next;
    bool fileLeft;
  } cases[] = {
      {"17:postpone=1-4@02", ZONE_START, false},    // the class list never comes
      // The scan reads class 1 with the first read-all; the backup's first
      // instance never comes.
      {"17:postpone=2-5@05", PROGRAM_START, true},
  };
  for (const auto& c : cases) {
    std::system("rm -f *.tbi");
    ASSERT_NO_FATAL_FAILURE(StartBus({"--fault", c.fault}));
    testing::internal::CaptureStdout();
    const int next = SettingsBackupScreen();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(".Failed\r\n"), std::string::npos) << c.fault << ": " << out;
    EXPECT_EQ(BackupFileLeft(), c.fileLeft) << c.fault;
    EXPECT_EQ(next, c.next) << c.fault << ": " << out;
    EXPECT_EQ(lastZoneOutcome.skipped, c.next == ZONE_START) << c.fault;
    EXPECT_EQ(selectedIndex, c.next == ZONE_START ? 1 : 0) << c.fault;
  }
}

// Another run in the folder (another bus of the plant) may choose its
// backup's name as soon as this backup's file has claimed its own: it waits
// for the name, not for the whole backup.
TEST_F(SettingsScreens, TheFolderIsAnotherRunsOnceTheBackupFileHasClaimedItsName) {
  ASSERT_NO_FATAL_FAILURE(StartBus({"--fault", "17:turnaround-ms=100"}));
  std::atomic<bool> done{false}, folderFree{false}, nameHeld{false};
  std::thread other([&] {
    while (!done) {
      if (backupInProgress.load(std::memory_order_acquire)) {
        if (platform::FolderLock* lock = platform::FolderLockTake("flashloader.lock", 0)) {
          nameHeld = platform::FileClaimed(backupFileName) &&
                     backupInProgress.load(std::memory_order_acquire);
          folderFree = true;
          platform::FolderLockRelease(lock);
          return;
        }
      }
      platform::SleepMs(5);
    }
  });
  const int next = SettingsBackupScreen();
  done = true;
  other.join();
  EXPECT_EQ(next, PROGRAM_START);
  EXPECT_TRUE(folderFree) << "the folder stayed locked for the whole backup";
  EXPECT_TRUE(nameHeld);
  EXPECT_TRUE(BackupFileLeft());
}

TEST_F(SettingsScreens, TheRecordFollowsTheDeviceItsRestoreMovesHome) {
  service::DeviceRecord& d = eligibleDevices[0];
  ASSERT_EQ(SettingsBackupScreen(), PROGRAM_START);
  // Back at the factory address, as an upgrade that resets the settings
  // leaves it: its own address is among the settings restored.
  ASSERT_TRUE(ChangeDeviceAddress(d, kAddress, 16));
  d.address = 16;
  commandLineOptions.postFlashWrite = NO;
  testing::internal::CaptureStdout();
  const int next = SettingsRestoreScreen();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(next, ZONE_FINISH);
  EXPECT_NE(out.find(".Complete\r\n"), std::string::npos) << out;
  EXPECT_EQ(d.address, kAddress) << "the zone would settle and close whatever sits at 16";
  service::MemberValue v;
  EXPECT_EQ(service::ReadMember(port_.c_str(), kAddress, 17, 1, 1, v), 0);
}

// An upgrade that lost the device's model number ('X's) left it at its
// address: the restore finds it by its serial number and puts back this run's
// backup of it.
TEST_F(SettingsScreens, ASettingsBackupGoesBackToTheDeviceWhoseModelNumberWasLost) {
  const char kDevice[] =
      "device address=17 product=20 version=2.00.10 serial=1717 model=%s name=Hall\n"
      "member 1.1.13 enum 0\n"
      "member 3.1.1 u16 215\n";
  char scenario[256];
  std::snprintf(scenario, sizeof scenario, kDevice, "QRF-TC-2000");
  std::ofstream(dir_ + "/bus.scn") << scenario;
  ASSERT_NO_FATAL_FAILURE(StartBus({}));
  ASSERT_EQ(SettingsBackupScreen(), PROGRAM_START);
  const service::DeviceRecord kept = eligibleDevices[0];

  std::snprintf(scenario, sizeof scenario, kDevice, "XXXXXXXXXXX");
  std::ofstream(dir_ + "/bus.scn") << scenario;
  const std::string bus = port_;
  ASSERT_NO_FATAL_FAILURE(StartBus({}));
  // The same bus, come back under another terminal: its name leads to it.
  service::NotePortIdentity(port_.c_str(), bus.c_str());
  service::MemberValue v{};
  v.type = service::VALUE_U16;
  v.value = 999;
  ASSERT_EQ(service::WriteMember(port_.c_str(), kAddress, 3, 1, 1, v), 0);
  service::DeviceRecord& d = eligibleDevices[0];
  std::snprintf(d.modelNumber, sizeof d.modelNumber, "%s", kept.modelNumber);
  commandLineOptions.postFlashWrite = NO;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SettingsRestoreScreen(), ZONE_FINISH);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(".Complete\r\n"), std::string::npos) << out;
  ASSERT_EQ(service::ReadMember(port_.c_str(), kAddress, 3, 1, 1, v), 0);
  EXPECT_EQ(v.value, 215u) << out;
  EXPECT_EQ(lastZoneOutcome.settingsRestored, 1);
}

// An upgrade that left the device in its boot loader goes on to the zone's
// end: no search for a running device, no prompt, no restore.
TEST_F(SettingsScreens, ADeviceLeftInItsLoaderIsNotLookedForAfterTheUpgrade) {
  eligibleDevices[0].address = 99;  // nothing answers there
  // The zone's own job says so, whatever the worker has done since.
  BeginZoneRecord(eligibleDevices[0], eligibleDevices[0].address);
  ZoneProgrammingEnded(PROGRAMMING_STAYS_IN_LOADER);
  programmingWorker.resultCode.store(PROGRAMMING_OK);
  testing::internal::CaptureStdout();
  const int next = ReconnectScreen();
  const std::string out = testing::internal::GetCapturedStdout();
  EndZoneRecord();
  EXPECT_EQ(next, ZONE_FINISH);
  EXPECT_EQ(out, "");
}

}  // namespace
