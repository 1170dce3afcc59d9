// Whole upgrades by the real program in a terminal against bussim, through
// the screens and unattended. Most run the tests' build of the program, whose
// fixed pauses are short; one run through the screens and one unattended run
// keep the shipped program's real pauses (about 21 s a zone).
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"

using apptest::CountOf;
using apptest::DeviceState;
using apptest::Field;
using apptest::UpgradeRun;
using apptest::WaitForCount;
using testsupport::ExitCode;

namespace {

constexpr int kUpgradeMs = 240000;  // a whole zone, pauses and transfer included

// The destinations of the zone's closing requests (01 EF and the four octets
// of the version, in a Data Expecting Reply frame; the loader's exit is 01 EF
// alone) in bussim's capture: a 24-octet file header, then records of a
// 16-octet header and the frame's octets from its preamble.
std::vector<int> ClosingRequestDestinations(const std::string& capture) {
  std::vector<int> destinations;
  auto at = [&](size_t i) { return static_cast<uint8_t>(capture[i]); };
  for (size_t record = 24; record + 16 <= capture.size();) {
    const size_t length = at(record + 8) | at(record + 9) << 8 | at(record + 10) << 16 |
                          static_cast<size_t>(at(record + 11)) << 24;
    const size_t frame = record + 16;
    if (frame + length > capture.size()) break;
    if (length >= 14 && at(frame) == 0x55 && at(frame + 1) == 0xFF && at(frame + 2) == 5 &&
        at(frame + 5) == 0 && at(frame + 6) == 6 && at(frame + 8) == 0x01 && at(frame + 9) == 0xEF)
      destinations.push_back(at(frame + 3));
    record = frame + length;
  }
  return destinations;
}

// A device whose settings the upgrade resets, with values that must come back.
const char kBoilerRoom[] =
    "device address=17 product=20 version=2.00.10 serial=20417 model=QRF-TC-2000 "
    "name=\"Boiler room\"\n"
    "member 3.1.1 u16 215 reset=200\n"
    "member 3.1.2 s16 -5 reset=0\n"
    "member 3.1.7 u8 3 ro\n"
    "member 3.2.1 u16 180 reset=200\n"
    "member 4.1.1 text \"Boiler room loop\" reset=\"\"\n"
    "member 4.1.3 s32 3600 reset=600\n"
    "member 4.1.4 le32 0xA1B2C3D4 reset=0\n"
    "fault settings-reset\n";

TEST_F(UpgradeRun, ThroughTheScreensSettingsComeBackAndTheBackupFileGoes) {
  options_.rows = 24;  // the device list leaves the cursor on the last row
  realPauses_ = true;
  ASSERT_TRUE(StartBus(kBoilerRoom, {"--pcap", dir_ + "/bus.pcap"}));
  const std::string before = DeviceState(StateNow(), 17);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(StartProgram());
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("\r\nZONE: 2\r\n------------\r\n", 5000)) << term_.Output();
  ASSERT_TRUE(term_.WaitFor("Backing up Device Settings...", 10000)) << term_.Output();
  ASSERT_TRUE(term_.WaitFor("\r\nProgramming:   0%", 60000)) << term_.Output();
  EXPECT_NE(term_.Output().find("Complete\r\n"), std::string::npos) << "backup: " << term_.Output();
  EXPECT_EQ(Files(".tbi").size(), 1u) << "the backup file while programming";
  ASSERT_TRUE(term_.WaitFor("Restoring Device Settings...", kUpgradeMs)) << term_.Output();
  // The percentage was rewritten in place: one progress line, no stray figures.
  int progressLines = 0, strayFigures = 0;
  std::string screen;
  for (const std::string& line : term_.Screen()) {
    screen += line + "\n";
    if (line.rfind("Programming: ", 0) == 0) ++progressLines;
    // A figure printed on a line of its own below the progress line.
    if (progressLines > 0 && !line.empty() &&
        line.find_first_not_of(" 0123456789%") == std::string::npos)
      ++strayFigures;
  }
  EXPECT_EQ(progressLines, 1) << screen;
  EXPECT_EQ(strayFigures, 0) << screen;
  ASSERT_TRUE(WaitForCount(term_, "Complete\r\n", 2, 60000)) << term_.Output();
  const int status = term_.WaitExit(90000);
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();
  EXPECT_EQ(term_.Output().find("FAILED"), std::string::npos);

  const std::string after = DeviceState(FinalState(), 17);
  EXPECT_EQ(Field(after, "flash_matches_image"), "true") << after;
  EXPECT_EQ(Field(after, "version"), "2.00.13") << after;
  EXPECT_EQ(Field(after, "address"), "17") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
  EXPECT_TRUE(Files(".tbi").empty()) << "the backup file outlived its restore";
  // The restore brought it home from the factory address: the zone's end
  // follows it there.
  EXPECT_EQ(ClosingRequestDestinations(apptest::ReadText(dir_ + "/bus.pcap")), std::vector<int>{17});
}

TEST_F(UpgradeRun, AllDevicesOneAfterTheOtherWithTheBootAddressFreedAndGivenBack) {
  ASSERT_TRUE(StartBus(
      "device address=16 product=20 version=2.00.10 serial=1016 model=QRF-TC-2000 name=First\n"
      "device address=18 product=20 version=2.00.11 serial=1018 model=QRF-TC-2000 name=Second\n"));
  ASSERT_TRUE(StartProgram({"-bNO"}));
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  term_.Type("3\r");  // All
  ASSERT_TRUE(term_.WaitFor("\r\nZONE: 1\r\n", 5000)) << term_.Output();
  ASSERT_TRUE(term_.WaitFor("\r\nZONE: 3\r\n", kUpgradeMs)) << term_.Output();
  const int status = term_.WaitExit(kUpgradeMs);
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();
  const std::string& out = term_.Output();
  EXPECT_EQ(CountOf(out, "\r\nProgramming:   0%"), 2u) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  EXPECT_EQ(out.find("Please move the device at address 1"), std::string::npos) << out;

  const std::string state = FinalState();
  for (int home : {16, 18}) {
    const std::string d = DeviceState(state, home);
    EXPECT_EQ(Field(d, "flash_matches_image"), "true") << d;
    EXPECT_EQ(Field(d, "version"), "2.00.13") << d;
    EXPECT_EQ(Field(d, "address"), std::to_string(home)) << "not back at its address: " << d;
  }
}

TEST_F(UpgradeRun, TheThirdOfThreeChosenIsTheOnlyOneUpgraded) {
  ASSERT_TRUE(StartBus(
      "device address=4 product=20 version=2.00.10 serial=4 model=QRF-TC-2000 name=One\n"
      "device address=5 product=20 version=2.00.10 serial=5 model=QRF-TC-2000 name=Two\n"
      "device address=6 product=20 version=2.00.10 serial=6 model=QRF-TC-2000 name=Three\n"));
  ASSERT_TRUE(StartProgram({"-bNO"}));
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  term_.Type("3\r");
  const int status = term_.WaitExit(kUpgradeMs);
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();
  EXPECT_EQ(CountOf(term_.Output(), "ZONE: "), 1u) << term_.Output();
  EXPECT_NE(term_.Output().find("\r\nZONE: 3\r\n"), std::string::npos) << term_.Output();
  const std::string state = FinalState();
  for (int home : {4, 5, 6}) {
    const std::string d = DeviceState(state, home);
    EXPECT_EQ(Field(d, "version") == "2.00.13", home == 6) << d;
    EXPECT_EQ(Field(d, "address"), std::to_string(home)) << d;
  }
}

TEST_F(UpgradeRun, AWorkerFailureInTheFirstHalfSecondFollowsThePercentSign) {
  ASSERT_TRUE(StartBus(
      "device address=18 product=20 version=2.00.10 serial=1018 model=QRF-TC-2000 name=Gone\n"));
  ASSERT_TRUE(StartProgram({"-bNO"}));
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  bus_.Stop();  // the port is gone: the worker cannot open it
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("FAILED\r\n", 10000)) << term_.Output();
  // Nothing of the screens between the percent sign and the failure; the
  // link's own report of the port it could not open may stand there, and
  // the port as given with why, as every mode names a port that did not open.
  const std::string why = bus_.link() + " (/dev/pts/";
  EXPECT_NE(term_.Output().find("): no such port", term_.Output().find(why)), std::string::npos)
      << term_.Output();
  std::string after = term_.Output().substr(term_.Output().find("\r\nProgramming:   0%") + 19);
  for (size_t at; (at = after.find("\x1b[")) != std::string::npos && at < after.find("FAILED");)
    after.erase(at, after.find_first_of("ABCDGHJKnm", at + 2) + 1 - at);  // the cursor's own traffic
  for (const std::string& linkLine :
       {std::string("Opening port "), std::string("Failed to open the comm port"), why}) {
    for (size_t at; (at = after.find(linkLine)) != std::string::npos && at < after.find("FAILED");)
      after.erase(at, after.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(after.substr(0, 8), "FAILED\r\n") << term_.Output();
  kill(term_.pid(), SIGTERM);
  term_.WaitExit(5000);
}

struct DirectCase {
  const char* name;
  const char* devices;
  const char* address;
  int upgraded;  // home address of the device upgraded, 0 for none
  int exitCode;
  bool realPauses = false;  // the shipped program rather than the tests' build
  // A line the run says, with the port as given between its two parts.
  const char* saysBefore = "";
  const char* saysAfter = "";
};

class DirectMode : public UpgradeRun, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectMode, UpgradesTheChosenDeviceOrEndsWithAReason) {
  const DirectCase& c = GetParam();
  realPauses_ = c.realPauses;
  ASSERT_TRUE(StartBus(c.devices));
  std::vector<std::string> args = {"-bNO", "-c" + bus_.link()};
  if (c.address[0] != '\0') args.push_back(std::string("-a") + c.address);
  ASSERT_TRUE(StartProgram(args));
  const int status = term_.WaitExit(kUpgradeMs);
  EXPECT_EQ(ExitCode(status), c.exitCode) << term_.Output();
  const std::string& out = term_.Output();
  if (c.saysBefore[0] != '\0') {
    const std::string said = c.saysBefore + bus_.link() + c.saysAfter;
    const size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(out[at + said.size()] == '\r' || out[at + said.size()] == '\n') << out;
  }
  EXPECT_EQ(out.find("Available Ports"), std::string::npos) << "the screens ran: " << out;
  const std::string state = FinalState();
  for (int home : {5, 6, 9, 16}) {
    const std::string d = DeviceState(state, home);
    if (d.empty()) continue;
    const bool current = std::string(c.devices).find("address=" + std::to_string(home) +
                                                     " product=20 version=2.00.13") !=
                         std::string::npos;
    EXPECT_EQ(Field(d, "version") == "2.00.13", current || home == c.upgraded) << home << ": " << d;
  }
}

// Direct mode into a file: phase lines with their time, a line a tenth of the
// transfer (no column of figures), and last the device's line with its
// versions.
TEST_F(UpgradeRun, DirectModeIntoAFileSaysItsPhasesAndEndsWithTheVersions) {
  ASSERT_TRUE(StartBus(
      "device address=16 product=20 version=2.00.10 serial=16 model=QRF-TC-2000 name=B\n"));
  ASSERT_TRUE(term_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >out.txt",
                           testsupport::ShortPausesFlashloaderPath(), "-bNO", "-a16",
                           "-c" + bus_.link()},
                          options_));
  EXPECT_EQ(ExitCode(term_.WaitExit(kUpgradeMs)), 0) << term_.Output();
  const std::string out = testsupport::ReadText(dir_ + "/out.txt");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    EXPECT_FALSE(std::regex_match(line, std::regex(" *\\d+"))) << "a bare figure:\n" << out;
    lines.push_back(line);
  }
  size_t transfer = 0;
  for (const std::string& line : lines)
    transfer += std::regex_match(line, std::regex("\\d\\d:\\d\\d:\\d\\d transfer \\d+%")) ? 1 : 0;
  EXPECT_GE(transfer, 2u) << out;
  EXPECT_LE(transfer, 11u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\d\\d:\\d\\d:\\d\\d loader search\r\n"))) << out;
  ASSERT_FALSE(lines.empty());
  const std::string last = "zone 1 \"B\" QRF-TC-2000 SN 16: upgraded 2.00.10 -> 2.00.13";
  EXPECT_TRUE(lines.back().size() > last.size() &&
              lines.back().compare(lines.back().size() - last.size(), last.size(), last) == 0)
      << out;
  EXPECT_EQ(lines.back().rfind(bus_.link() + " (/dev/pts/", 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectMode,
    ::testing::Values(
        DirectCase{"AtTheAddressAskedFor",
                   "device address=5 product=20 version=2.00.10 serial=5 model=QRF-TC-2000 name=A\n"
                   "device address=16 product=20 version=2.00.10 serial=16 model=QRF-TC-2000 "
                   "name=B\n",
                   "16", 16, 0, true},
        DirectCase{"NoneAtTheAddressOfTwo",
                   "device address=5 product=20 version=2.00.10 serial=5 model=QRF-TC-2000 name=A\n"
                   "device address=6 product=20 version=2.00.10 serial=6 model=QRF-TC-2000 name=B\n",
                   "16", 0, 3, false, "flashloader: 2 devices on ",
                   ", 2 of them to upgrade, and none at bus address 16"},
        // Without -a, several devices and more than one to upgrade: the run
        // asks for the address; all of them current: nothing to do, done.
        DirectCase{"SeveralToUpgradeAndNoAddress",
                   "device address=5 product=20 version=2.00.10 serial=5 model=QRF-TC-2000 name=A\n"
                   "device address=6 product=20 version=2.00.10 serial=6 model=QRF-TC-2000 name=B\n"
                   "device address=9 product=20 version=2.00.13 serial=9 model=QRF-TC-2000 name=C\n",
                   "", 0, 3, false, "flashloader: 3 devices on ",
                   ", 2 of them to upgrade: name one with -a ADDRESS"},
        DirectCase{"NothingToUpgrade",
                   "device address=5 product=20 version=2.00.13 serial=5 model=QRF-TC-2000 name=A\n"
                   "device address=6 product=20 version=2.00.13 serial=6 model=QRF-TC-2000 name=B\n"
                   "device address=9 product=20 version=2.00.13 serial=9 model=QRF-TC-2000 name=C\n",
                   "", 0, 0, false, "nothing to upgrade on ", ": 3 devices, all at 2.00.13"},
        DirectCase{"TheOnlyOneWhereverItIs",
                   "device address=9 product=20 version=2.00.10 serial=9 model=QRF-TC-2000 name=C\n",
                   "16", 9, 0}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

}  // namespace
