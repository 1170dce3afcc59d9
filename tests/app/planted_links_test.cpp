// Files a run writes in its folder, with a symbolic link planted under each
// name, leading to a file elsewhere: the real program in a terminal against
// bussim. What a link leads to keeps every byte; a file that matters and
// cannot be written is named and the run does not end as if whole. And the
// lock files of the ports a run opened are gone at its end, however it ends.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using apptest::Bus;
using apptest::DeviceState;
using apptest::Field;
using apptest::ReadText;
using apptest::UpgradeAll;
using testsupport::ExitCode;

namespace {

constexpr int kRunLimitMs = 600000;  // far above one device's upgrade on a busy machine

enum class Run { DIRECT, PLANT };

struct Planted {
  const char* name;
  std::vector<std::string> links;  // names in the run's folder
  Run run;
  bool whole;         // the run ends with exit 0 and the device upgraded
  const char* said;   // in the run's output (its bus's log for a plant run's bus)
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

// The model and serial number of the device give its backup file's name.
const char kBackup[] = "QRF-TC-20007017-31.tbi";

class PlantedLinks : public UpgradeAll, public ::testing::WithParamInterface<Planted> {
 protected:
  std::string Elsewhere(const std::string& name) const { return dir_ + "/elsewhere/" + name; }
  static std::string Kept(const std::string& name) { return "kept: " + name + "\n"; }
};

TEST_P(PlantedLinks, WhatALinkLeadsToIsNeverWritten) {
  const Planted& c = GetParam();
  Bus& bus = AddBus(apptest::Device(17, 7017, "2.00.10", ""));
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
  for (const std::string& name : c.links) {
    std::ofstream(Elsewhere(name)) << Kept(name);
    ASSERT_EQ(symlink(Elsewhere(name).c_str(), (dir_ + "/" + name).c_str()), 0) << name;
  }
  std::vector<std::string> args;
  if (c.run == Run::DIRECT) {
    args = {"-a17", "-c" + bus.sim.link()};
  } else {
    args = PlantCommand();
    args.push_back("--report=" + dir_ + "/report.json");
    args.push_back("--capture=" + dir_ + "/capture.pcap");
  }
  if (c.run == Run::PLANT) {
    // The plant run's first status file is named by its process id: the
    // shell plants the link under its own, then becomes the plant run.
    std::ofstream(Elsewhere("status")) << Kept("status");
    std::string command = "ln -s '" + Elsewhere("status") + "' \"flashloader-$$-1.status\" && exec '" +
                          testsupport::ShortPausesFlashloaderPath() + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    ASSERT_TRUE(term_.Start({"/bin/sh", "-c", command}, options_));
  } else {
    ASSERT_TRUE(StartProgram(args));
  }
  const int status = term_.WaitExit(kRunLimitMs);
  std::string said = term_.Output();
  for (const std::string& log : Files(".log")) said += ReadText(dir_ + "/" + log);
  const std::string device = DeviceState(bus.StateNow(), 17);
  if (c.whole) {
    EXPECT_EQ(ExitCode(status), 0) << said;
    EXPECT_EQ(Field(device, "version"), apptest::kCurrent) << device;
  } else {
    EXPECT_NE(ExitCode(status), 0) << said;
    EXPECT_EQ(Field(device, "version"), "2.00.10") << device;
  }
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
  for (const std::string& name : c.links) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadText(Elsewhere(name)), Kept(name));
  }
  if (c.run == Run::PLANT) {
    EXPECT_EQ(ReadText(Elsewhere("status")), Kept("status"));
    EXPECT_EQ(Files(".status").size(), 1u) << "the planted link is all that is left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLinks,
    ::testing::Values(
        Planted{"TheWriteTest", {"flashtest.txt"}, Run::DIRECT, false,
                "flashtest.txt: it is a symbolic link, which is not followed"},
        Planted{"TheFoldersLock", {"flashloader.lock"}, Run::DIRECT, false,
                "flashloader.lock: it is a symbolic link, which is not followed"},
        Planted{"TheBussLog", {"flashloader-bus0.log"}, Run::PLANT, false,
                "flashloader-bus0.log: it is a symbolic link, which is not followed"},
        // The backup and the bus's status file take names of their own; the
        // report and the capture are made anew in place of the links, which go.
        Planted{"TheBackupTheReportAndTheCapture",
                {kBackup, std::string(kBackup) + ".part", "report.json", "report.json.part",
                 "capture.pcap"},
                Run::PLANT, true, "upgraded 1, already current 0, not upgraded 0"}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// The lock file of the terminal programs' convention for the bus's line,
// where the program takes one; empty when it takes none here.
std::string LockFileOf(const std::string& port) {
  char device[PATH_MAX];
  if (realpath(port.c_str(), device) == nullptr || access("/var/lock", W_OK) != 0) return {};
  std::string name = device + 5;  // below /dev/
  for (char& c : name)
    if (c == '/') c = '_';
  return "/var/lock/LCK.." + name;
}

class PortLocks : public UpgradeAll {};

// A bus run that finds no device ends without closing its port.
TEST_F(PortLocks, GoneAfterABusRunThatFoundNoDevice) {
  Bus& bus = AddBus("# no device on this line\n");
  const std::string lock = LockFileOf(bus.sim.link());
  if (lock.empty()) GTEST_SKIP() << "no lock files can be made here";
  ASSERT_TRUE(StartProgram(PlantCommand()));
  const int status = term_.WaitExit(kRunLimitMs);
  EXPECT_NE(ExitCode(status), 0) << term_.Output();
  EXPECT_NE(term_.Output().find("upgraded 0"), std::string::npos) << term_.Output();
  struct stat st;
  EXPECT_NE(stat(lock.c_str(), &st), 0) << "left: " << ReadText(lock);
}

// The screens stopped by Ctrl+C while they back a device up.
TEST_F(PortLocks, GoneAfterControlCDuringABackupInTheScreens) {
  Bus& bus = AddBus(apptest::Device(17, 7017, "2.00.10", ""));
  const std::string lock = LockFileOf(bus.sim.link());
  if (lock.empty()) GTEST_SKIP() << "no lock files can be made here";
  ASSERT_TRUE(StartProgram());
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Select: ", 60000)) << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Backing up Device Settings", 60000)) << term_.Output();
  struct stat st;
  EXPECT_EQ(stat(lock.c_str(), &st), 0) << "no lock file while the port is open";
  kill(term_.pid(), SIGINT);
  const int status = term_.WaitExit(60000);
  EXPECT_EQ(testsupport::TermSignal(status), SIGINT) << term_.Output();
  EXPECT_NE(stat(lock.c_str(), &st), 0) << "left: " << ReadText(lock);
}

}  // namespace
