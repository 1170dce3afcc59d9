// flashloader --list, the real program in a terminal against two bussim
// buses at once: every device, eligible or not, as a table or one JSON object
// a line; a device whose upgrade a journal names is shown as that device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_journal.h"
#include "app/upgrade_run_fixture.h"

using apptest::UpgradeRun;
using testsupport::ExitCode;
using testsupport::ReadText;

namespace {

// One line of JSON text as a script's parser takes it: an object of strings,
// numbers, true and false; strings of escapes and text without a raw
// control (C0, DEL, or C1 as UTF-8).
bool JsonObjectLine(const std::string& line) {
  size_t at = 0;
  auto space = [&] { while (at < line.size() && line[at] == ' ') ++at; };
  auto string = [&] {
    if (at >= line.size() || line[at++] != '"') return false;
    while (at < line.size() && line[at] != '"') {
      const unsigned char c = static_cast<unsigned char>(line[at++]);
      if (c < 0x20 || c == 0x7F) return false;
      if (c == 0xC2 && at < line.size() && static_cast<unsigned char>(line[at]) >= 0x80 &&
          static_cast<unsigned char>(line[at]) <= 0x9F)
        return false;
      if (c != '\\') continue;
      if (at >= line.size()) return false;
      const char e = line[at++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (at >= line.size() || !isxdigit(static_cast<unsigned char>(line[at++]))) return false;
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
        return false;
      }
    }
    return at++ < line.size();
  };
  auto value = [&] {
    if (at < line.size() && line[at] == '"') return string();
    for (const char* word : {"true", "false"})
      if (line.compare(at, std::strlen(word), word) == 0) return (at += std::strlen(word)), true;
    const size_t start = at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
    return at > start;
  };
  if (line.empty() || line[at++] != '{') return false;
  for (;;) {
    space();
    if (!string()) return false;
    space();
    if (at >= line.size() || line[at++] != ':') return false;
    space();
    if (!value()) return false;
    space();
    if (at < line.size() && line[at] == ',') {
      ++at;
      continue;
    }
    return at + 1 == line.size() && line[at] == '}';
  }
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
  // The open entries of the run's store, each as its port, device path,
  // serial number and phase.
  std::vector<std::string> Journal() {
    setenv("FLASHLOADER_STORE", (dir_ + "/devices.sqlite").c_str(), 1);
    std::vector<UpgradeJournalEntry> entries(kJournalEntries);
    entries.resize(static_cast<size_t>(ListUpgradeJournal(entries.data(), kJournalEntries)));
    unsetenv("FLASHLOADER_STORE");
    std::vector<std::string> texts;
    for (const UpgradeJournalEntry& e : entries)
      texts.push_back(std::string(e.port) + " " + e.device.portName + " " +
                      std::to_string(e.device.serialNumber) + " " + std::to_string(e.phase));
    return texts;
  }
  servicetest::BusSim second_;
};

TEST_F(PlantList, JsonLinesNameEveryDeviceOfEveryPort) {
  const std::vector<std::string> journalBefore = Journal();
  ASSERT_EQ(journalBefore.size(), 1u);
  ASSERT_TRUE(StartProgram({"--list", "--json", "--port=" + bus_.link(), "--port=" + second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  // The device is shown as its entry's, and the entry stays as it was: a
  // listing changes nothing.
  EXPECT_EQ(Journal(), journalBefore);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << term_.Output();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
    EXPECT_TRUE(JsonObjectLine(line)) << line;
    for (const char* key : {"\"port\": ", "\"terminal\": ", "\"address\": ", "\"zone\": ", "\"product\": ",
                            "\"model\": ", "\"name\": ", "\"serial\": ", "\"version\": ",
                            "\"mode\": ", "\"needs_upgrade\": ", "\"interrupted\": "})
      EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
  }
  // The port as given, and the terminal it led to, under the run report's keys.
  char first[PATH_MAX], second[PATH_MAX];
  ASSERT_NE(realpath(bus_.link().c_str(), first), nullptr);
  ASSERT_NE(realpath(second_.link().c_str(), second), nullptr);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(lines[k].rfind("{\"port\": \"" + bus_.link() + "\", \"terminal\": \"" + first + "\", ",
                             0),
              0u)
        << lines[k];
  EXPECT_EQ(lines[3].rfind("{\"port\": \"" + second_.link() + "\", \"terminal\": \"" + second +
                               "\", ",
                           0),
            0u)
      << lines[3];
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
  // Each port as a heading, as given with its terminal beside it, then its
  // devices under the columns' names, short columns first: zone, bus
  // address, mode and version as the JSON spells them, the upgrade mark;
  // the mark's legend last.
  char first[PATH_MAX], second[PATH_MAX];
  ASSERT_NE(realpath(bus_.link().c_str(), first), nullptr);
  ASSERT_NE(realpath(second_.link().c_str(), second), nullptr);
  ASSERT_EQ(lines.size(), 9u) << term_.Output();
  EXPECT_EQ(lines[0], bus_.link() + " (" + first + ")");
  EXPECT_EQ(lines[5], second_.link() + " (" + second + ")");
  for (int k : {1, 6}) {
    EXPECT_EQ(lines[k].rfind("  ZONE  ADDR  MODE         VERSION    NAME", 0), 0u) << lines[k];
  }
  const struct {
    int line;
    const char* start;  // zone, address, mode, version and mark, name
    const char* note;
  } rows[] = {
      {2, "     2    17  application  2.00.10 ^  Dryer ", ""},
      {3, "     4    19  application  2.00.13    Kiln\\A ", ""},
      {4, "     5    20  application  1.00.01    Other ", "not eligible"},
      {7, "     1    16  application  2.00.13    Press ", "upgrade interrupted"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lines[r.line].rfind(r.start, 0), 0u) << lines[r.line];
    EXPECT_NE(lines[r.line].find(r.note), std::string::npos) << lines[r.line];
  }
  EXPECT_EQ(lines[8], "^: the firmware carried is newer; --upgrade-all upgrades it");
  EXPECT_EQ(term_.Output().find("Select"), std::string::npos) << "a prompt: " << term_.Output();

  ASSERT_TRUE(StartProgram({"--list", "--port=" + dir_ + "/nothing-here"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(30000)), 3) << term_.Output();
}

// Standard output is the listing alone: with a port held by another program
// (as flashloader holds one, by flock) it is still JSON lines and nothing
// else, the port is named on standard error and the run ends with 4. A
// device's name that carries escape sequences is escaped in the JSON and
// shown with its controls as '?' in the table; an empty bus is said on
// standard error.
TEST_F(PlantList, StandardOutputIsTheListingAlone) {
  bus_.Stop();
  ASSERT_TRUE(StartBus(
      "device address=17 product=20 version=2.00.10 serial=117 model=QRF-TC-2000 "
      "name=\"\x1b]0;T\x07R\xc2\x9b" "31m\x9b\"\n"));
  char held[PATH_MAX];
  ASSERT_NE(realpath(second_.link().c_str(), held), nullptr);
  const int fd = open(held, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string out = dir_ + "/out.txt";
  // Standard output to a file, as a script takes it; standard error on the terminal.
  auto list = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out,
                               testsupport::ShortPausesFlashloaderPath(), "--list"});
    return term_.Start(args, options_);
  };

  ASSERT_TRUE(list({"--json", "--port", bus_.link(), "--port=" + second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 4) << term_.Output();
  std::vector<std::string> lines = LinesOf(ReadText(out));
  ASSERT_EQ(lines.size(), 1u) << ReadText(out);
  EXPECT_TRUE(JsonObjectLine(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("\"name\": \"\\u001b]0;T\\u0007R\\u009b31m\xef\xbf\xbd\""),
            std::string::npos)
      << lines[0];
  // Named as given, its terminal beside it, and who holds it.
  EXPECT_NE(term_.Output().find("flashloader: " + second_.link() + " (" + held +
                                "): in use by pid " + std::to_string(getpid()) + " ("),
            std::string::npos)
      << term_.Output();
  EXPECT_EQ(term_.Output().find('{'), std::string::npos) << term_.Output();

  // The table: the same port held, the name's controls shown as '?'.
  ASSERT_TRUE(list({"--port", bus_.link(), "--port", second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 4) << term_.Output();
  lines = LinesOf(ReadText(out));
  ASSERT_EQ(lines.size(), 4u) << ReadText(out);
  EXPECT_EQ(lines[0].rfind(bus_.link() + " (", 0), 0u) << lines[0];
  EXPECT_NE(lines[2].find("?]0;T?R?31m?"), std::string::npos) << lines[2];
  for (const std::string& line : lines)
    for (const char c : line)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
          << "a control or high byte in " << line;
  close(fd);

  // An empty bus: nothing on standard output, the bus named on standard error.
  second_.Stop();
  const std::string empty = dir_ + "/empty.scn";
  std::ofstream(empty) << "# no device\n";
  ASSERT_TRUE(second_.Start({"--fast", "--scenario", empty}));
  ASSERT_NE(realpath(second_.link().c_str(), held), nullptr);
  ASSERT_TRUE(list({"--json", "--port", second_.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  EXPECT_EQ(ReadText(out), "");
  EXPECT_NE(term_.Output().find("flashloader: no device answered on " + second_.link() + " (" +
                                std::string(held) + ")"),
            std::string::npos)
      << term_.Output();
}

}  // namespace
