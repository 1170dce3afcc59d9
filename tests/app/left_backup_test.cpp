// A backup file left under a device's name by a run that ended right after
// writing it (Ctrl+C before its journal entry, or the entry gone): the real
// program in direct mode against bussim finds it on its next run. A file
// that holds this device's serial number is this device's: kept when it is
// whole, written afresh when it is not, and gone once the settings are back
// either way. A file of another serial number stays, and is not used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"

using apptest::UpgradeRun;
using testsupport::ExitCode;
using testsupport::ReadText;

namespace {

constexpr int kUpgradeMs = 240000;

const char kDevice[] =
    "device address=17 product=20 version=2.00.10 serial=917 model=QRF-TC-2000 name=\"Zone 917\"\n"
    "member 3.1.1 u16 215 reset=200\n"
    "member 4.1.1 text \"Loop 917\" reset=\"\"\n"
    "fault settings-reset\n";

// A backup file's records: the identity record with `serial` (class 1,
// instance 1, member 7 as a 32-bit number), then a setting (class 3,
// instance 1, member 1, 16 bits); `cut` octets off its end.
std::string BackupOf(uint32_t serial, size_t cut) {
  auto record = [](std::vector<uint8_t> body) {
    std::string r = {static_cast<char>(body.size() & 0xFF), static_cast<char>(body.size() >> 8)};
    return r + std::string(body.begin(), body.end());
  };
  const std::string whole =
      record({1, 1, 1, 7, 6, static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
              static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)}) +
      record({3, 1, 1, 1, 3, 0x01, 0x41});
  return whole.substr(0, whole.size() - cut);
}

class LeftBackup : public UpgradeRun {};

TEST_F(LeftBackup, ThisDevicesFileIsKeptOrWrittenAfreshAndNeverLeft) {
  const std::string own = "QRF-TC-2000917-31.tbi";
  struct Case {
    const char* what;
    std::string file;   // under the device's name before the run
    const char* said;   // the backup's result
    bool stays;         // the file found is there after the run
  };
  const std::vector<Case> cases = {
      {"whole, this device's", BackupOf(917, 0),
       "Backing up Device Settings...Using Existing Backup File", false},
      {"cut short, this device's", BackupOf(917, 3), "Backing up Device Settings...Complete",
       false},
      {"another serial number", BackupOf(4917, 0), "Backing up Device Settings...Complete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.Stop();
    unlink((dir_ + "/devices.sqlite").c_str());
    for (const std::string& name : Files(".tbi")) unlink((dir_ + "/" + name).c_str());
    ASSERT_TRUE(StartBus(kDevice));
    std::ofstream(dir_ + "/" + own, std::ios::binary) << c.file;
    ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link()}));
    EXPECT_EQ(ExitCode(term_.WaitExit(kUpgradeMs)), 0) << term_.Output();
    const std::string out = term_.Output();
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find("SN 917: upgraded 2.00.10 -> 2.00.13"), std::string::npos) << out;
    const bool notOurs = out.find("The file " + own + " is not this device's") != std::string::npos;
    EXPECT_EQ(notOurs, c.stays) << out;
    // No litter: the only backup file left is another device's, untouched.
    const std::vector<std::string> left = Files(".tbi");
    if (c.stays) {
      EXPECT_EQ(left, std::vector<std::string>{own});
      EXPECT_EQ(ReadText(dir_ + "/" + own), c.file);
    } else {
      EXPECT_TRUE(left.empty()) << left[0];
    }
    EXPECT_TRUE(Files(".part").empty());
  }
}

}  // namespace
