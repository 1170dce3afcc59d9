// An upgrade interrupted at each moment, by kill -9 or Ctrl+C, is finished by
// running the same command again: the real program in a terminal against
// bussim, with a neighbour on the boot address (moved off it for the upgrade)
// and a second eligible device on the bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/upgrade_journal.h"
#include "app/upgrade_run_fixture.h"

using apptest::DeviceState;
using apptest::Field;
using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

constexpr int kRunLimitMs = 600000;    // far above a whole upgrade and its searches
constexpr int kMomentLimitMs = 300000;  // the moment to interrupt at comes well before

// Device 17 is upgraded; its upgrade resets its settings (it comes back at
// bus address 16 until they are restored). The neighbour sits on 16, the
// boot address, and is eligible too.
std::string Bus(const std::string& extraFaults) {
  return "device address=17 product=20 version=2.00.10 serial=2017 model=QRF-TC-2000 "
         "name=\"Dryer\" turnaround-ms=20 " +
         extraFaults +
         "\n"
         "member 3.1.1 u16 215 reset=200\n"
         "member 3.2.1 u16 180 reset=200\n"
         "member 4.1.1 text \"Dryer loop\" reset=\"\"\n"
         "member 4.1.3 s32 3600 reset=600\n"
         "fault settings-reset\n"
         "device address=16 product=20 version=2.00.10 serial=2016 model=QRF-TC-2000 "
         "name=\"Neighbour\"\n";
}

enum class How { KILL, CONTROL_C };

struct Interruption {
  const char* name;
  const char* faults;  // further keys of device 17
  // The moment: text on the terminal, or a state of device 17 in bussim's
  // report ("loader" before its first chunk, "chunks:N", "upgraded"), or
  // "restored": the restore has said it is complete.
  const char* moment;
  How how;
  int times;          // interruptions before the run that finishes
  bool realPauses;    // the interrupted run is the shipped program
  bool screensAfter;  // the finishing run goes through the screens
};

class InterruptingRun : public UpgradeRun {
 protected:
  int Counter(const std::string& device, const std::string& name) {
    const std::string v = Field(device, name);
    return v.empty() ? -1 : std::stoi(v);
  }
  // Whether device 17 has reached the moment; `chunksFrom` is its chunk
  // count when this run began.
  bool Reached(const std::string& moment, int chunksFrom) {
    if (moment.rfind("text:", 0) == 0)
      return term_.Output().find(moment.substr(5)) != std::string::npos;
    if (moment == "restored") {
      const size_t at = term_.Output().find("Restoring Device Settings");
      return at != std::string::npos && term_.Output().find("Complete", at) != std::string::npos;
    }
    const std::string d = DeviceState(StateNow(), 17);
    if (moment == "loader") return Field(d, "mode") == "loader" && Counter(d, "chunks") == chunksFrom;
    if (moment.rfind("chunks:", 0) == 0)
      return Field(d, "mode") == "loader" &&
             Counter(d, "chunks") >= chunksFrom + std::stoi(moment.substr(7));
    if (moment == "upgraded")
      return Field(d, "version") == "2.00.13" && Field(d, "mode") == "application";
    return false;
  }
  // Runs the command and interrupts it at the moment; false when the moment
  // never came (the run ended first).
  bool RunAndInterrupt(const Interruption& c, bool realPauses) {
    realPauses_ = realPauses;
    const int chunksFrom = Counter(DeviceState(StateNow(), 17), "chunks");
    if (!StartProgram({"-a17", "-c" + bus_.link()})) return false;
    for (int waited = 0; waited < kMomentLimitMs; waited += 20) {
      if (Reached(c.moment, chunksFrom)) {
        kill(term_.pid(), c.how == How::KILL ? SIGKILL : SIGINT);
        const int status = term_.WaitExit(60000);
        if (c.how == How::CONTROL_C) {
          EXPECT_EQ(testsupport::TermSignal(status), SIGINT) << term_.Output();
        }
        return true;
      }
      if (term_.WaitExit(20) != -1) return false;
    }
    return false;
  }
};

class Interrupted : public InterruptingRun, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, TheSameCommandAgainFinishesTheUpgrade) {
  const Interruption& c = GetParam();
  ASSERT_TRUE(StartBus(Bus(c.faults)));
  const std::string before = DeviceState(StateNow(), 17);
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < c.times; ++i) {
    ASSERT_TRUE(RunAndInterrupt(c, i == 0 && c.realPauses))
        << "interruption " << i + 1 << " never came:\n" << term_.Output();
  }
  realPauses_ = false;
  if (c.screensAfter) {
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
    term_.Type("1\r");
    ASSERT_TRUE(term_.WaitFor("Select: ", 60000)) << term_.Output();
    EXPECT_NE(term_.Output().find("(upgrade interrupted)"), std::string::npos) << term_.Output();
    // The device answers from its loader at the boot address, 16: first in
    // the list, by its own name.
    EXPECT_NE(term_.Output().find("Dryer"), std::string::npos) << term_.Output();
    term_.Type("1\r");
  } else {
    ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link()}));
  }
  const int status = term_.WaitExit(kRunLimitMs);
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();

  const std::string state = FinalState();
  const std::string after = DeviceState(state, 17);
  EXPECT_EQ(Field(after, "flash_matches_image"), "true") << after;
  EXPECT_EQ(Field(after, "version"), "2.00.13") << after;
  EXPECT_EQ(Field(after, "mode"), "application") << after;
  EXPECT_EQ(Field(after, "address"), "17") << after;
  EXPECT_EQ(Field(after, "model"), "QRF-TC-2000") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(Field(DeviceState(state, 16), "address"), "16") << "the neighbour is not back:\n"
                                                             << state << term_.Output();
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
  EXPECT_TRUE(Files(".part").empty()) << "a half-written backup file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Interrupted,
    ::testing::Values(
        Interruption{"KilledDuringTheBackup", "", "text:Backing up Device Settings", How::KILL, 1,
                     false, false},
        Interruption{"KilledInTheLoaderBeforeTheTransfer", "", "loader", How::KILL, 1, true,
                     false},
        Interruption{"KilledInTheTransfer", "", "chunks:600", How::KILL, 1, false, false},
        Interruption{"KilledAfterExit", "", "upgraded", How::KILL, 1, false, false},
        Interruption{"KilledAfterExitWithTheIdentityLost", "identity-lost", "upgraded", How::KILL,
                     1, false, false},
        Interruption{"KilledDuringTheRestore", "", "text:Restoring Device Settings", How::KILL, 1,
                     false, false},
        Interruption{"KilledAfterTheRestore", "", "restored", How::KILL, 1, false, false},
        Interruption{"ControlCInTheTransfer", "", "chunks:600", How::CONTROL_C, 1, false, false},
        Interruption{"KilledTwiceInTheTransfer", "", "chunks:300", How::KILL, 2, false, false},
        Interruption{"KilledInTheTransferThenTheScreens", "", "chunks:600", How::KILL, 1, false,
                     true}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// What became of the settings file between the interrupted run and the next.
enum class File { PRESENT, MISSING, DAMAGED };

struct FileCase {
  const char* name;
  const char* moment;  // as Interruption's
  uint32_t phase;      // the journal's phase the interruption leaves
  File file;
  bool screens = false;  // the run after the interruption goes through the screens
};

class SettingsFileOfAnInterruptedRun : public InterruptingRun,
                                       public ::testing::WithParamInterface<FileCase> {
 protected:
  // The open entries of the run's store.
  std::vector<UpgradeJournalEntry> Journal() {
    setenv("FLASHLOADER_STORE", (dir_ + "/devices.sqlite").c_str(), 1);
    std::vector<UpgradeJournalEntry> entries(kJournalEntries);
    entries.resize(static_cast<size_t>(ListUpgradeJournal(entries.data(), kJournalEntries)));
    unsetenv("FLASHLOADER_STORE");
    return entries;
  }
};

// A settings file that is gone or damaged is never replaced by a new backup
// of what the device holds now: the run stops at the device, names the file,
// leaves the device and its entry as they are, and does not exit 0; with the
// file back, the same command finishes the upgrade with the device's own
// settings.
TEST_P(SettingsFileOfAnInterruptedRun, IsNeverReplacedByANewBackup) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(StartBus(Bus("")));
  const std::string before = DeviceState(StateNow(), 17);
  const Interruption kill{c.name, "", c.moment, How::KILL, 1, false, false};
  ASSERT_TRUE(RunAndInterrupt(kill, false)) << "the moment never came:\n" << term_.Output();

  std::vector<UpgradeJournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].phase, c.phase);
  const std::string file = journal[0].backupFile;
  ASSERT_FALSE(file.empty());
  const std::string saved = testsupport::ReadText(file);
  ASSERT_FALSE(saved.empty()) << file;
  // Damaged: a record's length and part of its body, as a copy cut short.
  if (c.file == File::MISSING) {
    ASSERT_EQ(std::rename(file.c_str(), (file + ".away").c_str()), 0);
  }
  if (c.file == File::DAMAGED) std::ofstream(file, std::ios::binary | std::ios::trunc) << saved.substr(0, 3);

  const std::string interrupted = DeviceState(StateNow(), 17);
  if (c.screens) {
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
    term_.Type("1\r");
    ASSERT_TRUE(term_.WaitFor("Select: ", 60000)) << term_.Output();
    // The device is listed at the boot address, 16, before its neighbour.
    term_.Type("1\r");
  } else {
    ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link()}));
  }
  int status = term_.WaitExit(kRunLimitMs);
  if (c.file != File::PRESENT) {
    EXPECT_EQ(ExitCode(status), 4) << term_.Output();
    EXPECT_NE(term_.Output().find(file), std::string::npos) << term_.Output();
    EXPECT_NE(term_.Output().find("put it back, then run the same command again"), std::string::npos)
        << term_.Output();
    const std::string untouched = DeviceState(StateNow(), 17);
    for (const char* field : {"mode", "version", "address", "settings_digest", "chunks"})
      EXPECT_EQ(Field(untouched, field), Field(interrupted, field)) << field << "\n" << untouched;
    journal = Journal();
    ASSERT_EQ(journal.size(), 1u) << "the entry stays";
    EXPECT_EQ(journal[0].phase, c.phase);
    EXPECT_EQ(journal[0].backupFile, file);
    EXPECT_EQ(Files(".tbi").size(), c.file == File::DAMAGED ? 1u : 0u) << "no new backup";
    EXPECT_EQ(testsupport::ReadText(file), c.file == File::DAMAGED ? saved.substr(0, 3) : "")
        << "the file as it was";
    // The file back where it was: the same command finishes the upgrade.
    if (c.file == File::MISSING) {
      ASSERT_EQ(std::rename((file + ".away").c_str(), file.c_str()), 0);
    }
    if (c.file == File::DAMAGED) std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
    ASSERT_TRUE(StartProgram({"-a17", "-c" + bus_.link()}));
    status = term_.WaitExit(kRunLimitMs);
  }
  EXPECT_EQ(ExitCode(status), 0) << term_.Output();
  const std::string state = FinalState();
  const std::string after = DeviceState(state, 17);
  EXPECT_EQ(Field(after, "version"), "2.00.13") << after;
  EXPECT_EQ(Field(after, "mode"), "application") << after;
  EXPECT_EQ(Field(after, "address"), "17") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(Field(DeviceState(state, 16), "address"), "16") << state;
  EXPECT_TRUE(Journal().empty()) << "a whole device's entry is gone";
  EXPECT_TRUE(Files(".tbi").empty()) << "the file outlived its restore";
}

INSTANTIATE_TEST_SUITE_P(
    PhaseAndFile, SettingsFileOfAnInterruptedRun,
    ::testing::Values(
        FileCase{"InTheTransferFilePresent", "chunks:600", JOURNAL_PROGRAMMING, File::PRESENT},
        FileCase{"InTheTransferFileMissing", "chunks:600", JOURNAL_PROGRAMMING, File::MISSING},
        FileCase{"InTheTransferFileDamaged", "chunks:600", JOURNAL_PROGRAMMING, File::DAMAGED},
        FileCase{"UpgradedFilePresent", "upgraded", JOURNAL_PROGRAMMED, File::PRESENT},
        FileCase{"UpgradedFileMissing", "upgraded", JOURNAL_PROGRAMMED, File::MISSING},
        FileCase{"UpgradedFileDamaged", "upgraded", JOURNAL_PROGRAMMED, File::DAMAGED},
        FileCase{"InTheRestoreFilePresent", "text:Restoring Device Settings", JOURNAL_PROGRAMMED,
                 File::PRESENT},
        FileCase{"InTheRestoreFileMissing", "text:Restoring Device Settings", JOURNAL_PROGRAMMED,
                 File::MISSING},
        FileCase{"InTheRestoreFileDamaged", "text:Restoring Device Settings", JOURNAL_PROGRAMMED,
                 File::DAMAGED},
        FileCase{"InTheTransferFileMissingThenTheScreens", "chunks:600", JOURNAL_PROGRAMMING,
                 File::MISSING, true}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
