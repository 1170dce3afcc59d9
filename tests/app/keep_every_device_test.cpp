// Unattended runs keep every device, as a plant uses the program: the real
// flashloader against bussim buses whose adapters come back under other
// terminals, run again from another folder, with two devices of a bus
// failing one after the other, a store held by another writer, a device that
// goes silent, a device text that looks like a path, and two buses whose
// devices share model and serial number. Each ends with every device whole:
// its flash, its version, its own settings and its home address.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

class KeepEveryDevice : public UpgradeAll {
 protected:
  // Moves the bus's line to a new terminal; its link follows, as a by-id
  // name follows an adapter.
  bool Move(Bus& bus) {
    const std::string was = testsupport::LinkTarget(bus.sim.link());
    if (!testsupport::SimCommand(bus.control, "move")) return false;
    const std::string now = testsupport::WaitForNewTerminal(bus.sim.link(), was, 60000);
    if (now.empty()) return false;
    bus.shown = now;
    return true;
  }
  // Whether some device of the bus is in its loader with `chunks` written.
  static bool InTransfer(Bus& bus, int chunks) {
    for (int address : {16, 17, 18, 32}) {
      const std::string d = DeviceState(bus.StateNow(), address);
      const std::string n = Field(d, "chunks");
      if (Field(d, "mode") == "loader" && !n.empty() && std::stoi(n) >= chunks) return true;
    }
    return false;
  }
  // A restore that goes unanswered, finished by the next run given `again`.
  void FinishAnUnansweredRestore(const char* again) {
    Bus& bus = AddBus(Device(17, 3017, "2.00.10", "restore-deaf") + Device(18, 3018, "2.00.10", ""));
    const auto before = StatesOf({17, 18});
    const std::string report = dir_ + "/report.json";
    std::vector<std::string> command = PlantCommand();
    command.push_back("--report=" + report);
    ASSERT_TRUE(StartProgram(command));
    EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
    const std::string json = ReadText(report);
    ASSERT_TRUE(IsJson(json)) << json;
    const std::string deaf = LineWith(json, "\"serial\": 3017,");
    EXPECT_EQ(Field(deaf, "outcome"), "settings not restored") << deaf;
    EXPECT_EQ(Field(deaf, "version_after"), kCurrent) << "what the device said when found:\n" << deaf;
    const std::string file = Field(deaf, "backup_file");
    EXPECT_EQ(file.rfind(dir_ + "/", 0), 0u) << "its settings' file by its whole path:\n" << deaf;
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(Field(LineWith(json, "\"serial\": 3018,"), "outcome"), "whole") << json;

    ASSERT_TRUE(testsupport::SimCommand(bus.control, "mend all"));
    std::vector<std::string> second = PlantCommand();
    if (*again != '\0') second.push_back(again);
    ASSERT_TRUE(StartProgram(second));
    EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
    EXPECT_EQ(term_.Output().find("already current (2.00.13)\r\n  "), std::string::npos);
    ExpectAllWhole(before, {17, 18});
    EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
  }
};

// A power loss in the middle of every bus's transfer, and the adapters back
// under other terminals: the same command finishes every device.
TEST_F(KeepEveryDevice, ThreeBusesKilledInTheTransferComeBackUnderOtherTerminals) {
  for (int b = 0; b < 3; ++b)
    AddBus(Device(17, 100 * (b + 1) + 17, "2.00.10", "") +
           Device(18, 100 * (b + 1) + 18, "2.00.10", ""));
  const auto before = StatesOf({17, 18});
  ASSERT_TRUE(StartProgram(PlantCommand()));
  bool all = false;
  for (int waited = 0; waited < kMomentLimitMs && !all; waited += 50) {
    all = true;
    for (auto& bus : buses_) all = all && InTransfer(*bus, 100);
    if (!all && term_.WaitExit(50) != -1) break;
  }
  ASSERT_TRUE(all) << "no moment with every bus in its transfer:\n" << term_.Output();
  // The whole process group at once, as a power loss takes it.
  kill(-term_.pid(), SIGKILL);
  term_.WaitExit(60000);
  for (auto& bus : buses_) ASSERT_TRUE(Move(*bus));

  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17, 18});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

// The journal names the settings' file by its whole path: the same command
// from another folder finds it.
TEST_F(KeepEveryDevice, KilledInTheTransferThenRunFromAnotherFolder) {
  Bus& bus = AddBus(Device(17, 2017, "2.00.10", "") + Device(16, 2016, "2.00.13", ""));
  const auto before = StatesOf({17, 16});
  const std::string first = dir_ + "/first", second = dir_ + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  options_.cwd = first;
  ASSERT_TRUE(InterruptTransfer(bus)) << term_.Output();
  options_.cwd = second;
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const std::string state = bus.StateNow();
  ExpectWhole(before[0][0], DeviceState(state, 17), 17);
  // The neighbour moved off the boot address for it is home again.
  const std::string neighbour = DeviceState(state, 16);
  EXPECT_EQ(Field(neighbour, "address"), "16") << neighbour;
  EXPECT_EQ(Field(neighbour, "settings_digest"), Field(before[0][1], "settings_digest"));
  EXPECT_EQ(std::system(("ls " + first + "/*.tbi " + second + "/*.tbi >/dev/null 2>&1").c_str()) == 0,
            false)
      << "a backup file outlived its restore";
}

// A device whose restore goes unanswered keeps its own entry while the next
// device of its bus is upgraded; the report names its file; once the device
// is mended, the next run finishes it.
TEST_F(KeepEveryDevice, ARestoreThatGoesUnansweredIsFinishedByTheNextRun) {
  FinishAnUnansweredRestore("");
}

// The same when the next run backs up nothing (-b NO): settings an earlier
// run saved go back all the same, and its file goes only once they are back.
TEST_F(KeepEveryDevice, ARestoreThatGoesUnansweredIsFinishedByARunWithoutBackup) {
  FinishAnUnansweredRestore("-bNO");
}

// The same, and the file with the settings is then moved away (a network
// folder not mounted): the next run does not back up the factory settings
// over the entry, nor program or restore anything; it names the file and
// exits 4. With the file back, the same command makes the device whole with
// its own settings.
TEST_F(KeepEveryDevice, ASettingsFileGoneStopsTheDeviceUntilItIsBack) {
  Bus& bus = AddBus(Device(17, 3017, "2.00.10", "restore-deaf") + Device(18, 3018, "2.00.10", ""));
  const auto before = StatesOf({17, 18});
  const std::string report = dir_ + "/report.json";
  std::vector<std::string> command = PlantCommand();
  command.push_back("--report=" + report);
  ASSERT_TRUE(StartProgram(command));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
  const std::string file = Field(LineWith(ReadText(report), "\"serial\": 3017,"), "backup_file");
  ASSERT_FALSE(file.empty()) << ReadText(report);
  ASSERT_EQ(std::rename(file.c_str(), (dir_ + "/away.tbi.moved").c_str()), 0) << file;

  ASSERT_TRUE(testsupport::SimCommand(bus.control, "mend all"));
  const std::string waiting = DeviceState(bus.StateNow(), 17);
  ASSERT_FALSE(waiting.empty());
  ASSERT_TRUE(StartProgram(command));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
  EXPECT_NE(term_.Output().find(file), std::string::npos) << term_.Output();
  EXPECT_NE(term_.Output().find("put it back, then run the same command again"), std::string::npos)
      << term_.Output();
  const std::string line = LineWith(ReadText(report), "\"serial\": 3017,");
  EXPECT_EQ(Field(line, "outcome"), "not programmed") << line;
  const std::string still = DeviceState(bus.StateNow(), 17);
  for (const char* field : {"address", "mode", "version", "settings_digest", "chunks"})
    EXPECT_EQ(Field(still, field), Field(waiting, field)) << field << "\n" << still;
  EXPECT_TRUE(Files(".tbi").empty()) << "no new backup over the entry's";

  ASSERT_EQ(std::rename((dir_ + "/away.tbi.moved").c_str(), file.c_str()), 0);
  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17, 18});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

// Another writer holds the store for the whole run: the device never leaves
// its application without its journal entry; once the store is free, the
// same command upgrades it.
TEST_F(KeepEveryDevice, AStoreHeldBusyKeepsTheDeviceOutOfItsLoader) {
  Bus& bus = AddBus(Device(17, 4017, "2.00.10", ""));
  const auto before = StatesOf({17});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/devices.sqlite").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  const int status = term_.WaitExit(kRunLimitMs);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(ExitCode(status), 4) << term_.Output();
  EXPECT_NE(term_.Output().find("the upgrade journal cannot be written"), std::string::npos)
      << term_.Output();
  const std::string untouched = DeviceState(bus.StateNow(), 17);
  EXPECT_EQ(Field(untouched, "version"), "2.00.10") << untouched;
  EXPECT_EQ(Field(untouched, "mode"), "application") << untouched;
  EXPECT_EQ(Field(untouched, "settings_digest"), Field(before[0][0], "settings_digest"));

  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17});
}

// A device silent in its transfer for ten minutes: the run ends within its
// bound, naming the phase; mended, the same command finishes it.
TEST_F(KeepEveryDevice, ADeviceSilentInTheTransferEndsItsRunWithinItsBound) {
  Bus& bus = AddBus(Device(17, 5017, "2.00.10", "silent-at-chunk=40 silent-ms=600000"));
  const auto before = StatesOf({17});
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
  EXPECT_NE(term_.Output().find("stopped answering in the transfer"), std::string::npos)
      << term_.Output();
  EXPECT_EQ(Field(DeviceState(bus.StateNow(), 17), "mode"), "loader");

  ASSERT_TRUE(testsupport::SimCommand(bus.control, "mend all"));
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

// A model number that reads as a path is data: the backup file stays in the
// working folder, killed in the transfer and finished by the next run.
TEST_F(KeepEveryDevice, AModelNumberWithPathCharactersStaysAName) {
  std::string device = Device(17, 6017, "2.00.10", "");
  device.replace(device.find("model=QRF-TC-2000"), 17, "model=\"../../x/PWN\"");
  Bus& bus = AddBus(device);
  const auto before = StatesOf({17});
  const std::string work = dir_ + "/a/b", outside = dir_ + "/x";
  ASSERT_EQ(std::system(("mkdir -p " + work + " " + outside).c_str()), 0);
  options_.cwd = work;
  ASSERT_TRUE(InterruptTransfer(bus)) << term_.Output();
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + outside + ")\"").c_str()), 0)
      << "written outside its folder";
  std::ifstream kept(work + "/___.__x_PWN6017-31.tbi");
  EXPECT_TRUE(kept.good()) << "its settings in the working folder";

  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const std::string after = DeviceState(bus.StateNow(), 17);
  EXPECT_EQ(Field(after, "version"), kCurrent) << after;
  EXPECT_EQ(Field(after, "address"), "17") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before[0][0], "settings_digest"));
}

// bussim's demo and fault buses each have a QRF-TC-2000 with serial 20417
// (and 20418, 20419): run as two buses from one folder, each device keeps
// its own settings in a file of its own.
TEST_F(KeepEveryDevice, TwoBusesWhoseDevicesShareModelAndSerialNumber) {
  for (const char* name : {"demo.txt", "faults.txt"}) {
    std::string scenario = ReadText(servicetest::SourceDir() + "/sim/scenarios/" + name);
    scenario = std::regex_replace(scenario, std::regex(" image=[^ \n]+"), "");
    AddBus(scenario);
  }
  const auto before = StatesOf({17, 18});
  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17, 18});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

}  // namespace
