// The whole line lost for ten seconds while the zones of a bus overlap: one
// device at its erase or its restart in its loader, the one before it in its
// restore. The programming worker, the backup worker and the main thread
// then all look for their devices on one port; the recovery's close, Modbus
// switch and reopen wait for the port's own lock, never under another zone's
// device in its loader. The real flashloader with --upgrade-all; under
// ThreadSanitizer (this program's label) a race in it ends it with an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

// The phase each device said last in the run's plain progress lines, by its
// n in "device n of m", with its percent: "transfer 0", "restart", ...
std::map<int, std::string> LastPhases(const std::string& log) {
  static const std::regex said("^progress .*, device (\\d+) of \\d+: ([a-z ]+?)(?: (\\d+)%)?, ");
  std::map<int, std::string> phases;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, said))
      phases[std::stoi(m[1])] = m[2].str() + (m[3].matched ? " " + m[3].str() : "");
  return phases;
}

// One device at its erase (the transfer not yet begun) or its restart, and
// another in its restore.
bool LoaderBesideRestore(const std::map<int, std::string>& phases) {
  bool loader = false, restore = false;
  for (const auto& [n, phase] : phases) {
    loader = loader || phase == "transfer 0" || phase == "restart";
    restore = restore || phase == "restore";
  }
  return loader && restore;
}

class BusLoss : public UpgradeAll {
 protected:
  bool StartLogged() {
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >out.txt",
                                     testsupport::ShortPausesFlashloaderPath()};
    for (const std::string& a : PlantCommand()) args.push_back(a);
    return term_.Start(args, options_);
  }
  std::string Log() const { return ReadText(dir_ + "/out.txt"); }
};

TEST_F(BusLoss, TenSecondsOfTotalLossBesideAnEraseAndARestore) {
  // Each erase takes four seconds: the restore of the device before comes
  // beside it. The device at 18 comes back in Modbus.
  Bus& bus = AddBus(Device(17, 7317, "2.00.10", "erase-ms=4000") +
                    Device(18, 7318, "2.00.10", "erase-ms=4000 modbus-after-upgrade") +
                    Device(19, 7319, "2.00.10", "erase-ms=4000"));
  const auto before = StatesOf({17, 18, 19});
  ASSERT_TRUE(StartLogged());
  bool moment = false;
  for (int waited = 0; waited < kMomentLimitMs && !moment; waited += 50) {
    moment = LoaderBesideRestore(LastPhases(Log()));
    if (!moment && term_.WaitExit(50) != -1) break;
  }
  ASSERT_TRUE(moment) << "no moment with one device at its erase or restart and another in its "
                         "restore:\n"
                      << Log();
  std::ofstream(bus.control) << "lose 10000\n";
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << Log();
  const std::string state = bus.StateNow();
  EXPECT_NE(Field(state, "octets_lost"), "0") << state;
  ExpectAllWhole(before, {17, 18, 19});
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

}  // namespace
