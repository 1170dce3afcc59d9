// A bus's log read the morning after: the real program's plant run against
// bussim, run twice into the same folder. The log is plain text with LF line
// ends; each run begins with its header (when, the version, the command, the
// port); every timed line carries its date; each device has its line as the
// summary says it, under its own run's header.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;

namespace {

TEST_F(UpgradeAll, TheBusLogSaysEachRunAndEachDevice) {
  Bus& bus = AddBus(Device(17, 917, "2.00.10", "") + Device(18, 918, kCurrent, ""));
  // The first run upgrades the device at 17; the second finds both current
  // and appends to the same log.
  const std::vector<std::vector<std::string>> results = {
      {bus.Names(2, 917) + "upgraded 2.00.10 -> 2.00.13",
       bus.Names(3, 918) + "already current (2.00.13)"},
      {bus.Names(2, 917) + "already current (2.00.13)",
       bus.Names(3, 918) + "already current (2.00.13)"}};
  for (size_t run = 0; run < results.size(); ++run) {
    ASSERT_TRUE(StartProgram(PlantCommand()));
    EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  }
  const std::vector<std::string> logs = Files(".log");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadText(dir_ + "/" + logs[0]);
  EXPECT_EQ(log.find('\r'), std::string::npos) << "a CR in the log:\n" << log;

  // The log cut at each run's header.
  static const std::regex header(
      "== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d flashloader \\d+\\.\\d\\d\\.\\d\\d");
  static const std::regex timed("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d zone .*");
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(log);
  size_t timedLines = 0;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, header)) runs.emplace_back();
    ASSERT_FALSE(runs.empty()) << "a line before the first header:\n" << log;
    runs.back().push_back(line);
    // No time of day without its date.
    EXPECT_FALSE(std::regex_search(line, std::regex("^\\d\\d:\\d\\d:\\d\\d "))) << line;
    timedLines += std::regex_match(line, timed) ? 1 : 0;
  }
  EXPECT_GT(timedLines, 0u) << log;
  ASSERT_EQ(runs.size(), results.size()) << log;
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::vector<std::string>& lines = runs[run];
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(lines[1].rfind("== command: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" --upgrade-all --port=" + bus.given), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "== port: " + bus.Label());
    for (const std::string& result : results[run]) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), result), 1) << result << "\n" << log;
    }
  }
  // The device upgraded: its line ends its zone, after the zone's last phase.
  const std::vector<std::string>& first = runs[0];
  const auto upgraded = std::find(first.begin(), first.end(), results[0][0]);
  ASSERT_NE(upgraded, first.end());
  EXPECT_NE(std::find_if(first.begin(), upgraded,
                         [](const std::string& l) { return l.find(": settle") != std::string::npos; }),
            upgraded)
      << log;
}

}  // namespace
