// Unattended upgrades by the real program in a terminal against devices that
// take their own time: each row of the first table is a device at one end of
// a range it may take (loader start, loader stay after EF, restart, reply
// turnaround, settle), and each must come out whole. The second table has
// devices that never come back at one phase: the run must end, say where,
// and exit 4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"

using apptest::DeviceState;
using apptest::Field;
using apptest::ReadText;
using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

// Far above the longest row (replies 200 ms late each: near seven minutes,
// more when a busy machine makes the link ask again), far below a run that
// never ends.
constexpr int kRunLimitMs = 1500000;

// A device whose upgrade resets its settings, so that the restore matters.
std::string Device(const std::string& timing) {
  return "device address=17 product=20 version=2.00.10 serial=2017 model=QRF-TC-2000 "
         "name=\"Dryer\" " +
         timing +
         "\n"
         "member 3.1.1 u16 215 reset=200\n"
         "member 4.1.1 text \"Dryer loop\" reset=\"\"\n"
         "member 4.1.3 s32 3600 reset=600\n"
         "fault settings-reset\n";
}

struct TimingCase {
  const char* name;
  const char* timing;  // bussim device keys
  bool realPauses;     // the shipped program rather than the tests' build
};

class DeviceTimingRun : public UpgradeRun, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(DeviceTimingRun, UnattendedUpgradeComesOutWhole) {
  const TimingCase& c = GetParam();
  realPauses_ = c.realPauses;
  ASSERT_TRUE(StartBus(Device(c.timing)));
  const std::string before = DeviceState(StateNow(), 17);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link(), "--report=" + dir_ + "/report.json"}));
  const int status = term_.WaitExit(kRunLimitMs);
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();
  // The report says the same as the device.
  const std::string report = ReadText(dir_ + "/report.json");
  EXPECT_NE(report.find("\"version_before\": \"2.00.10\", \"version_after\": \"2.00.13\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"outcome\": \"whole\", \"failed_phase\": \"\""), std::string::npos)
      << report;
  EXPECT_EQ(report.find("\"ended\": \"\""), std::string::npos) << report;
  const std::string after = DeviceState(FinalState(), 17);
  EXPECT_EQ(Field(after, "flash_matches_image"), "true") << after;
  EXPECT_EQ(Field(after, "version"), "2.00.13") << after;
  EXPECT_EQ(Field(after, "mode"), "application") << after;
  EXPECT_EQ(Field(after, "address"), "17") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
  EXPECT_TRUE(Files(".tbi").empty()) << "the backup file outlived its restore";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, DeviceTimingRun,
    ::testing::Values(
        TimingCase{"LoaderAnswersAtOnce", "loader-start-ms=100", false},
        TimingCase{"LoaderAnswersAfterFiveSeconds", "loader-start-ms=5000", false},
        TimingCase{"LoaderLeavesAtOnce", "loader-stay-ms=0 reboot-ms=0", false},
        TimingCase{"LoaderAnswersAThirdOfASecondAfterExit", "loader-stay-ms=300", false},
        TimingCase{"LoaderAnswersThreeSecondsAfterExit", "loader-stay-ms=3000", false},
        TimingCase{"ApplicationSilentFifteenSeconds", "loader-start-ms=100 reboot-ms=15000",
                   false},
        TimingCase{"SlowReplies", "turnaround-ms=200", false},
        TimingCase{"SettleChangesForEightReads", "settle-reads=8", false},
        TimingCase{"AllLateTogether",
                   "loader-start-ms=5000 loader-stay-ms=3000 reboot-ms=15000 settle-reads=8",
                   false},
        TimingCase{"LoaderLingersWithTheRealPauses", "loader-stay-ms=3000 reboot-ms=2000", true}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  const char* keys;   // bussim device keys
  const char* line;   // what the line on standard error says of the phase
  bool backupKept;    // the settings' file is still there for a later run
  const char* phase;  // the report's failed phase
};

class UnattendedEnd : public UpgradeRun, public ::testing::WithParamInterface<EndCase> {};

// Nobody is there to press a key: the run ends, says where, exits 4, and
// keeps the settings where a later run can find them.
TEST_P(UnattendedEnd, DeviceThatNeverComesBackEndsTheRunWithItsPhase) {
  const EndCase& c = GetParam();
  ASSERT_TRUE(StartBus(Device(c.keys)));
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link(), "--report=" + dir_ + "/report.json"}));
  const int status = term_.WaitExit(kRunLimitMs);
  EXPECT_EQ(ExitCode(status), 4) << term_.Output();
  EXPECT_NE(term_.Output().find(c.line), std::string::npos) << term_.Output();
  EXPECT_EQ(Files(".tbi").size(), c.backupKept ? 1u : 0u);
  // The report names the phase and the file the settings are in.
  const std::string report = ReadText(dir_ + "/report.json");
  EXPECT_NE(report.find(std::string("\"outcome\": \"failed\", \"failed_phase\": \"") + c.phase +
                        "\""),
            std::string::npos)
      << report;
  // By its whole path, which a run from any folder finds.
  EXPECT_NE(report.find("\"backup_file\": \"" + dir_ + "/QRF"), std::string::npos) << report;
  EXPECT_NE(report.find(c.line), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, UnattendedEnd,
    ::testing::Values(
        EndCase{"ProgrammingError", "chunk-error=40", "programming error", true,
                "transfer"},
        EndCase{"LoaderNeverAnswers", "loader-start-ms=600000",
                "did not answer from its boot loader", true, "loader search"},
        EndCase{"ApplicationNeverReturns", "loader-start-ms=100 reboot-ms=600000",
                "was not found after leaving its boot loader", true, "restart"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
