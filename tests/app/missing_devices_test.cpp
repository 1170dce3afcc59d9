// Discovery on a lossy line, and a device that is gone: twelve devices that
// each leave 5% of their requests unanswered are all found by each listing
// and each plant run; when one of them is taken off its bus, the listing, the
// plant run's lines, summary and report name it as missing and neither exits
// 0, until --forget tells the store it was removed for good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

constexpr int kFirst = 17;      // twelve devices at 17..28, zones 2..13
constexpr int kDevices = 12;
constexpr int kGone = 9023;     // the one taken off the bus, at 23 (zone 8)
constexpr int kListings = 4;

// The bus: every device current, so that a plant run only discovers, each
// dropping 5% of the requests it is sent; `without` is left off.
std::string Scenario(int without = 0) {
  std::string text;
  for (int k = 0; k < kDevices; ++k)
    if (9000 + kFirst + k != without)
      text += Device(kFirst + k, 9000 + kFirst + k, kCurrent, "drop-rate=0.05");
  return text;
}

class MissingDevices : public UpgradeAll {
 protected:
  // flashloader with `args` to its end; its exit code.
  int Run(std::vector<std::string> args) {
    if (!StartProgram(args)) return -1;
    return ExitCode(term_.WaitExit(kRunLimitMs));
  }
  // The JSON lines of a listing, by serial number, as "mode".
  std::map<int, std::string> Listed() {
    std::map<int, std::string> modes;
    std::istringstream lines(term_.Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{\"port\"", 0) != 0) continue;
      const int serial = std::stoi(Field(line, "serial"));
      EXPECT_EQ(modes.count(serial), 0u) << "listed twice: " << line;
      modes[serial] = Field(line, "mode");
    }
    return modes;
  }
  std::map<int, std::string> All(int without = 0) {
    std::map<int, std::string> all;
    for (int k = 0; k < kDevices; ++k)
      if (9000 + kFirst + k != without) all[9000 + kFirst + k] = "application";
    return all;
  }
};

TEST_F(MissingDevices, EveryListingFindsAllOnALossyLineAndAGoneDeviceIsNamedUntilForgotten) {
  Bus& bus = AddBus(Scenario());
  // The port as the plant names it, the same whatever simulator is behind it.
  const std::string line = dir_ + "/line0";
  ASSERT_EQ(symlink(bus.sim.link().c_str(), line.c_str()), 0);
  const std::string port = "--port=" + line;
  for (int listing = 1; listing <= kListings; ++listing) {
    SCOPED_TRACE("listing " + std::to_string(listing));
    ASSERT_EQ(Run({"--list", "--json", port}), 0) << term_.Output();
    EXPECT_EQ(Listed(), All()) << term_.Output();
  }
  const std::string report = dir_ + "/report.json";
  ASSERT_EQ(Run({"--upgrade-all", port, "--report=" + report}), 0) << term_.Output();
  EXPECT_NE(term_.Output().find("upgraded 0, already current 12, not upgraded 0"),
            std::string::npos)
      << term_.Output();

  // The same bus, the same store, one device less.
  bus.sim.Stop();
  ASSERT_TRUE(bus.Start(dir_, "bus1", Scenario(kGone)));
  ASSERT_EQ(unlink(line.c_str()), 0);
  ASSERT_EQ(symlink(bus.sim.link().c_str(), line.c_str()), 0);
  std::map<int, std::string> expected = All(kGone);
  expected[kGone] = "missing";
  ASSERT_EQ(Run({"--list", "--json", port}), 4) << term_.Output();
  EXPECT_EQ(Listed(), expected) << term_.Output();
  const std::string row = LineWith(term_.Output(), "\"serial\": " + std::to_string(kGone));
  EXPECT_EQ(Field(row, "address"), "23") << row;
  EXPECT_EQ(Field(row, "name"), "Zone 9023") << row;
  // The table too.
  ASSERT_EQ(Run({"--list", port}), 4) << term_.Output();
  const std::string tableRow = LineWith(term_.Output(), "Zone 9023");
  EXPECT_NE(tableRow.find(" missing"), std::string::npos) << term_.Output();

  ASSERT_EQ(Run({"--upgrade-all", port, "--report=" + report}), 4) << term_.Output();
  const std::string out = term_.Output();
  EXPECT_NE(out.find("upgraded 0, already current 11, not upgraded 1"), std::string::npos) << out;
  // Its line as the bus run says it, and again under the summary with what
  // brings it back or forgets it.
  const std::vector<std::string> said =
      Rests(out, line + " (" + bus.shown + ") zone 8 \"Zone 9023\" QRF-TC-2000 SN 9023: ");
  EXPECT_EQ(said, std::vector<std::string>(
                      2, "missing: it answered on this port before and not now"))
      << out;
  EXPECT_NE(out.find("\"Zone 9023\": connect it again, then run the same command again; removed "
                     "for good: flashloader --forget=9023 --port=" +
                     line),
            std::string::npos)
      << out;
  const std::string json = ReadText(report);
  EXPECT_TRUE(IsJson(json)) << json;
  const std::string object = LineWith(json, "\"serial\": " + std::to_string(kGone) + ",");
  EXPECT_EQ(Field(object, "outcome"), "missing") << json;
  EXPECT_EQ(Field(object, "port"), line) << object;
  EXPECT_EQ(Field(object, "version_before"), kCurrent) << object;
  EXPECT_EQ(CountOf(json, "\"outcome\": \"current\""), 11u) << json;

  // Removed for good: forgotten once, and no run names it again.
  ASSERT_EQ(Run({"--forget=9023", port}), 0) << term_.Output();
  EXPECT_EQ(Run({"--forget", "9023", port}), 3) << term_.Output();
  ASSERT_EQ(Run({"--list", "--json", port}), 0) << term_.Output();
  EXPECT_EQ(Listed(), All(kGone)) << term_.Output();
  ASSERT_EQ(Run({"--upgrade-all", port, "--report=" + report}), 0) << term_.Output();
  EXPECT_NE(term_.Output().find("upgraded 0, already current 11, not upgraded 0"),
            std::string::npos)
      << term_.Output();
  EXPECT_EQ(ReadText(report).find("9023"), std::string::npos) << ReadText(report);
}

// The option's form: a serial number, with a port, alone.
TEST_F(MissingDevices, ForgetTakesASerialNumberAndAPortAlone) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--forget=12x", "--port=/dev/null"}, 2},
      {{"--forget=0", "--port=/dev/null"}, 2},
      {{"--forget=4294967296", "--port=/dev/null"}, 2},
      {{"--forget=17"}, 2},
      {{"--forget=17", "--list", "--port=/dev/null"}, 2},
      {{"--forget=17", "-c/dev/null"}, 2},
      {{"--forget=4294967295", "--port=/dev/null"}, 3},  // nothing remembered there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    EXPECT_EQ(Run(c.args), c.code) << term_.Output();
  }
}

}  // namespace
