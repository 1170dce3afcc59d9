// flashloader --list, the real program in a terminal against two bussim
// buses at once: every device, eligible or not, as a table or one JSON object
// a line; a device whose upgrade a journal names is shown as that device.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_journal.h"
#include "app/upgrade_run_fixture.h"

using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

const char kFirstBus[] =
    "device address=17 product=20 version=2.00.10 serial=117 model=QRF-TC-2000 name=\"Dryer\"\n"
    "device address=19 product=20 version=2.00.13 serial=119 model=QRF-TC-2000 name=Kiln\\A\n"
    "device address=20 product=77 version=1.00.01 serial=120 model=QRX-OTHER name=Other\n";
// Away from its home (17), where an interrupted upgrade left it.
const char kSecondBus[] =
    "device address=16 product=20 version=2.00.13 serial=217 model=QRF-TC-2000 name=\"Press\"\n";

class PlantList : public UpgradeRun {
 protected:
  void SetUp() override {
    UpgradeRun::SetUp();
    ASSERT_TRUE(StartBus(kFirstBus));
    const std::string second = dir_ + "/second.scn";
    std::ofstream(second) << kSecondBus;
    ASSERT_TRUE(second_.Start({"--fast", "--scenario", second}));
    // The journal of the second bus names the device at 16 as the one whose
    // upgrade began at 17.
    setenv("FLASHLOADER_STORE", (dir_ + "/devices.sqlite").c_str(), 1);
    UpgradeJournalEntry entry = {};
    char device[PATH_MAX];
    ASSERT_NE(realpath(second_.link().c_str(), device), nullptr);
    ASSERT_LT(strlen(device), sizeof entry.device.portName);
    std::memcpy(entry.device.portName, device, strlen(device) + 1);
    entry.device.address = 17;
    entry.device.hardwareId = 20;
    entry.device.serialNumber = 217;
    entry.device.build = 10;
    std::snprintf(entry.device.modelNumber, sizeof entry.device.modelNumber, "QRF-TC-2000");
    std::snprintf(entry.device.deviceName, sizeof entry.device.deviceName, "Press");
    entry.phase = JOURNAL_PROGRAMMED;
    ASSERT_EQ(WriteUpgradeJournal(entry), 1);
    unsetenv("FLASHLOADER_STORE");
  }
  void TearDown() override {
    second_.Stop();
    UpgradeRun::TearDown();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(term_.Output());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  servicetest::BusSim second_;
};

TEST_F(PlantList, JsonLinesNameEveryDeviceOfEveryPort) {
  ASSERT_TRUE(StartProgram({"--list", "--json", "--port=" + bus_.link(), "--port=" + second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << term_.Output();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
    for (const char* key : {"\"port\": ", "\"address\": ", "\"zone\": ", "\"product\": ",
                            "\"model\": ", "\"name\": ", "\"serial\": ", "\"version\": ",
                            "\"mode\": ", "\"needs_upgrade\": ", "\"interrupted\": "})
      EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
  }
  EXPECT_NE(lines[0].find("\"serial\": 117, \"version\": \"2.00.10\", \"mode\": \"application\", "
                          "\"eligible\": true, \"needs_upgrade\": true, \"interrupted\": false"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"name\": \"Kiln\\\\A\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"needs_upgrade\": false"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"eligible\": false"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"address\": 16, \"zone\": 1, \"home_address\": 17"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[3].find("\"interrupted\": true"), std::string::npos) << lines[3];
}

TEST_F(PlantList, TableWithoutAPromptAndNoPortThatOpensIsExit3) {
  ASSERT_TRUE(StartProgram({"--list", "--port=" + bus_.link(), "--port=" + second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u) << term_.Output();
  EXPECT_EQ(lines[0].rfind("Port", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("Dryer"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("not eligible"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("upgrade interrupted"), std::string::npos) << lines[4];
  EXPECT_EQ(term_.Output().find("Select"), std::string::npos) << "a prompt: " << term_.Output();

  ASSERT_TRUE(StartProgram({"--list", "--port=" + dir_ + "/nothing-here"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(30000)), 3) << term_.Output();
}

}  // namespace
