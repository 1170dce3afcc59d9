// The zones of one bus overlap in an unattended run: while one device is in
// its transfer, the one before it is reconnected, restored and settled, and
// the one after it backed up. Four devices on one bus, the real flashloader
// with --upgrade-all: through a lossy line with a device that comes back in
// Modbus and a neighbour on the boot address, and killed while one device is
// in its transfer and another in its restore, then run again. Each ends with
// every device whole: its flash, its version, its own settings and its home
// address, and no backup file left.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

// The phase each device of the bus said last in a run's plain progress
// lines, by its n in "device n of m": "backup", "transfer", "restore", ...
std::map<int, std::string> LastPhases(const std::string& log) {
  static const std::regex said("^progress .*, device (\\d+) of \\d+: ([a-z ]+?)(?: \\d+%)?, ");
  std::map<int, std::string> phases;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, said)) phases[std::stoi(m[1])] = m[2];
  return phases;
}

// Whether one device is in its transfer while another is in its restore.
bool TransferBesideRestore(const std::map<int, std::string>& phases) {
  bool transfer = false, restore = false;
  for (const auto& [n, phase] : phases) {
    transfer = transfer || phase == "transfer";
    restore = restore || phase == "restore";
  }
  return transfer && restore;
}

class OverlappedBus : public UpgradeAll {
 protected:
  // The plant run with its standard output a file, as under a scheduler: a
  // plain progress line for each phase of each device, read as it runs.
  bool StartLogged() {
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >out.txt",
                                     testsupport::ShortPausesFlashloaderPath()};
    for (const std::string& a : PlantCommand()) args.push_back(a);
    return term_.Start(args, options_);
  }
  std::string Log() const { return ReadText(dir_ + "/out.txt"); }
};

// 5% of the requests to every device go unanswered; the device at 17 comes
// back from its loader in Modbus mode at bus address 16, where its
// neighbour, already current, lives: the neighbour is moved out of the way
// for every device of the bus and brought home.
TEST_F(OverlappedBus, ALossyLineADeviceBackInModbusAndANeighbourOnTheBootAddress) {
  Bus& bus = AddBus(Device(16, 7016, kCurrent, "drop-rate=0.05") +
                    Device(17, 7017, "2.00.10", "drop-rate=0.05 modbus-after-upgrade") +
                    Device(18, 7018, "2.00.10", "drop-rate=0.05") +
                    Device(19, 7019, "2.00.10", "drop-rate=0.05"));
  const auto before = StatesOf({17, 18, 19, 16});
  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17, 18, 19});
  const std::string neighbour = DeviceState(bus.StateNow(), 16);
  EXPECT_EQ(Field(neighbour, "address"), "16") << neighbour;
  EXPECT_EQ(Field(neighbour, "mode"), "application") << neighbour;
  EXPECT_EQ(Field(neighbour, "version"), kCurrent) << neighbour;
  EXPECT_EQ(Field(neighbour, "settings_digest"), Field(before[0][3], "settings_digest"))
      << neighbour;
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
  // The zones share the bus's log: each phase line says whose it is.
  const std::vector<std::string> logs = Files(".log");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadText(dir_ + "/" + logs[0]);
  static const std::regex phaseLine("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d ([a-z].*)");
  std::map<std::string, int> lines;
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, phaseLine)) ++lines[m[1].str().substr(0, 8)];
  for (const char* zone : {"zone 2: ", "zone 3: ", "zone 4: "}) EXPECT_GT(lines[zone], 0) << log;
  EXPECT_EQ(lines.size(), 3u) << "a phase line that names no zone:\n" << log;
}

// A power loss while one device is in its transfer and another in its
// restore, the plant run and its bus runs at once: the same command again
// finishes both and the devices not yet begun.
TEST_F(OverlappedBus, KilledWithOneDeviceInItsTransferAndAnotherInItsRestore) {
  // Their upgrade resets their settings, the address among them: each comes
  // back on the boot address, goes home so that the next one can enter its
  // loader, and has its settings back from its file beside that one's
  // transfer.
  AddBus(Device(17, 7117, "2.00.10", "") + Device(18, 7118, "2.00.10", "") +
         Device(19, 7119, "2.00.10", "") + Device(20, 7120, "2.00.10", ""));
  const auto before = StatesOf({17, 18, 19, 20});
  ASSERT_TRUE(StartLogged());
  bool moment = false;
  for (int waited = 0; waited < kMomentLimitMs && !moment; waited += 50) {
    moment = TransferBesideRestore(LastPhases(Log()));
    if (!moment && term_.WaitExit(50) != -1) break;
  }
  ASSERT_TRUE(moment) << "no moment with one device of the bus in its transfer and another in "
                         "its restore, as when a bus's devices are upgraded one at a time:\n"
                      << Log();
  kill(-term_.pid(), SIGKILL);
  term_.WaitExit(60000);

  ASSERT_TRUE(StartLogged());
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << Log();
  ExpectAllWhole(before, {17, 18, 19, 20});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

}  // namespace
