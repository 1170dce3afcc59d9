// flashloader --upgrade-all where the ports and the processes are not as a
// plain run finds them: a port that another run drives is refused and named
// with its holder; a port held or missing, given or found, is a summary line,
// an entry of the report and exit 4; SIGTERM to the plant run alone stops
// every bus run, leaves none behind, and the same command then finishes
// every device; so does SIGKILL, through each bus run's end with its starter.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;
using testsupport::TermSignal;

namespace {

// Waits until the device at 17 on `bus` is in its loader with part of the
// image sent; false when the run ended first or the moment never came.
bool InTheTransfer(Bus& bus, testsupport::Terminal& run) {
  for (int waited = 0; waited < kMomentLimitMs; waited += 20) {
    const std::string d = DeviceState(bus.StateNow(), 17);
    const std::string chunks = Field(d, "chunks");
    if (Field(d, "mode") == "loader" && !chunks.empty() && std::stoi(chunks) >= 50) return true;
    if (run.WaitExit(20) != -1) return false;
  }
  return false;
}

// The processes whose command line holds both `a` and `b`.
std::vector<int> ProcessesWith(const std::string& a, const std::string& b) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string line = ReadText("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// A second plant run on the port the first drives is refused, names the
// first's bus run as the holder and does not end 0; the first goes on and
// ends whole.
TEST_F(UpgradeAll, ASecondRunOnAPortInUseIsRefused) {
  Bus& bus = AddBus(Device(17, 617, "2.00.10", ""));
  const std::string before = DeviceState(bus.StateNow(), 17);
  const std::vector<std::string> command = {"--upgrade-all", "--port=" + bus.sim.link()};
  ASSERT_TRUE(StartProgram(command));
  ASSERT_TRUE(InTheTransfer(bus, term_)) << term_.Output();

  testsupport::Terminal second;
  std::vector<std::string> args = command;
  args.insert(args.begin(), testsupport::ShortPausesFlashloaderPath());
  ASSERT_TRUE(second.Start(args, options_));
  EXPECT_EQ(ExitCode(second.WaitExit(120000)), 4) << second.Output();
  const std::string refused = LineWith(second.Output(), "  " + bus.sim.link() + ": could not open: ");
  ASSERT_FALSE(refused.empty()) << second.Output();
  // "in use by pid N (program)": the pid up to the program's name.
  std::string pid = Rests(refused, "in use by pid ").empty()
                        ? std::string()
                        : Rests(refused, "in use by pid ")[0];
  pid = pid.substr(0, pid.find(' '));
  ASSERT_FALSE(pid.empty()) << refused;
  // The holder is the first run's bus run.
  const std::string holder = ReadText("/proc/" + pid + "/cmdline");
  EXPECT_NE(holder.find("--bus-run="), std::string::npos) << pid;
  EXPECT_NE(second.Output().find("ports not opened 1"), std::string::npos) << second.Output();

  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  EXPECT_NE(term_.Output().find("upgraded 1, already current 0, not upgraded 0"), std::string::npos)
      << term_.Output();
  ExpectWhole(before, DeviceState(bus.FinalState(), 17), 17);
  EXPECT_TRUE(Files(".status").empty()) << "a status file outlived its run";
}

// A port held by another program (by flock() alone, as this test holds it,
// and named by its pid), or one that is not there: a line of the summary and
// of the report, and exit 4, whether the ports were given or found. The
// other bus is still done.
TEST_F(UpgradeAll, APortThatDoesNotOpenIsNamedAndExit4) {
  Bus& free = AddBus(Device(17, 717, kCurrent, ""));
  Bus& held = AddBus(Device(17, 817, "2.00.10", ""));
  char device[PATH_MAX];
  ASSERT_NE(realpath(held.sim.link().c_str(), device), nullptr);
  const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string missing = dir_ + "/nothing-here";
  const std::string report = dir_ + "/report.json";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> notOpened;  // ports, as given, that the summary names
  };
  const std::vector<Case> cases = {
      {"given", {"--port=" + free.sim.link(), "--port=" + held.sim.link(), "--port=" + missing},
       {held.sim.link(), missing}},
      {"found", {}, {held.sim.link()}},
      {"only a missing one", {"--port=" + missing}, {missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--upgrade-all", "--report=" + report};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(StartProgram(args));
    EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
    const std::string out = term_.Output();
    EXPECT_NE(out.find(", ports not opened " + std::to_string(c.notOpened.size())),
              std::string::npos)
        << out;
    const std::string json = ReadText(report);
    EXPECT_TRUE(IsJson(json)) << json;
    for (const std::string& port : c.notOpened) {
      const std::string line = LineWith(out, "  " + port + ": could not open: ");
      ASSERT_FALSE(line.empty()) << out;
      // The holder takes no lock file: it is named by its flock().
      const std::string why =
          port == missing ? "no such port" : "in use by pid " + std::to_string(getpid());
      EXPECT_EQ(Rests(out, "  " + port + ": could not open: ")[0].rfind(why, 0), 0u) << line;
      EXPECT_NE(json.find("{\"port\": \"" + port + "\", \"reason\": \""), std::string::npos) << json;
    }
    if (c.args.size() != 1) {
      EXPECT_NE(out.find(free.Names(2, 717) + "already current"), std::string::npos) << out;
    }
  }
  close(fd);
}

// SIGTERM to the plant run alone, in the middle of a transfer: every bus run
// is stopped through its own handler and waited for, the run ends by the
// signal, no process of it is left, and the same command then leaves every
// device whole.
TEST_F(UpgradeAll, SigtermToThePlantRunStopsEveryBus) {
  Bus& first = AddBus(Device(17, 917, "2.00.10", ""));
  Bus& second = AddBus(Device(17, 927, "2.00.10", ""));
  const std::string before1 = DeviceState(first.StateNow(), 17);
  const std::string before2 = DeviceState(second.StateNow(), 17);
  ASSERT_TRUE(StartProgram({"--upgrade-all"}));
  ASSERT_TRUE(InTheTransfer(first, term_)) << term_.Output();
  ASSERT_FALSE(ProcessesWith("--bus-run=", dir_).empty());
  kill(term_.pid(), SIGTERM);
  const int status = term_.WaitExit(kRunLimitMs);
  EXPECT_EQ(TermSignal(status), SIGTERM) << term_.Output();
  EXPECT_NE(term_.Output().find("its run was stopped before its end"), std::string::npos)
      << term_.Output();
  EXPECT_TRUE(ProcessesWith("--bus-run=", dir_).empty()) << "a bus run outlived its plant run";
  EXPECT_TRUE(Files(".status").empty()) << "a status file outlived its run";

  ASSERT_TRUE(StartProgram({"--upgrade-all"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectWhole(before1, DeviceState(first.FinalState(), 17), 17);
  ExpectWhole(before2, DeviceState(second.FinalState(), 17), 17);
}

// SIGKILL to the plant run alone, in the middle of a transfer: it can tell
// no bus run, yet each is stopped as by SIGTERM, because the system tells it
// that its starter has gone; none is left, and the same command then leaves
// every device whole with no backup file left. The plant run is started by a
// shell that stays, so that no hang-up of the terminal stops the bus runs
// in its stead.
TEST_F(UpgradeAll, SigkillToThePlantRunStopsEveryBus) {
  Bus& first = AddBus(Device(17, 937, "2.00.10", ""));
  Bus& second = AddBus(Device(17, 947, "2.00.10", ""));
  const std::string before1 = DeviceState(first.StateNow(), 17);
  const std::string before2 = DeviceState(second.StateNow(), 17);
  const std::string report = "--report=" + dir_ + "/report.json";
  ASSERT_TRUE(term_.Start({"/bin/sh", "-c", "\"$0\" \"$@\"; echo \"ended by $?\"; exec sleep 3600",
                           testsupport::ShortPausesFlashloaderPath(), "--upgrade-all", report},
                          options_));
  ASSERT_TRUE(InTheTransfer(first, term_)) << term_.Output();
  std::vector<int> plant = ProcessesWith("--upgrade-all", report);
  plant.erase(std::remove(plant.begin(), plant.end(), term_.pid()), plant.end());
  ASSERT_EQ(plant.size(), 1u) << term_.Output();
  ASSERT_EQ(ProcessesWith("--bus-run=", dir_).size(), 2u);
  kill(plant[0], SIGKILL);
  EXPECT_TRUE(term_.WaitFor("ended by 137", 60000)) << term_.Output();
  // Each bus run keeps its journal and ends; a generous bound, far from a
  // run that was never told.
  bool gone = false;
  for (int waited = 0; waited < 60000 && !gone; waited += 200) {
    gone = ProcessesWith("--bus-run=", dir_).empty();
    if (!gone) usleep(200000);
  }
  EXPECT_TRUE(gone) << "a bus run outlived its plant run";
  EXPECT_EQ(Field(DeviceState(first.StateNow(), 17), "mode"), "loader")
      << "the device stopped in its transfer waits in its loader";

  ASSERT_TRUE(StartProgram({"--upgrade-all", report}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectWhole(before1, DeviceState(first.FinalState(), 17), 17);
  ExpectWhole(before2, DeviceState(second.FinalState(), 17), 17);
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

}  // namespace
