// The real flashloader in a terminal against bussim: a working folder with its
// own device store, the simulator on a pty link with a scenario of the test's,
// and the simulator's state read back after the run.
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/bussim_child.h"
#include "support/sim_state.h"
#include "support/terminal.h"

namespace apptest {

using testsupport::DeviceState;
using testsupport::Field;
using testsupport::ReadText;

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until `text` has appeared `n` times in the terminal's output.
inline bool WaitForCount(testsupport::Terminal& term, const std::string& text, size_t n,
                         int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 100) {
    if (CountOf(term.Output(), text) >= n) return true;
    term.WaitFor("\x01", 100);  // never printed: pumps the output for 100 ms
  }
  return CountOf(term.Output(), text) >= n;
}

class UpgradeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flashloader_run.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    options_.cwd = dir_;
    options_.setEnv.push_back({"FLASHLOADER_STORE", dir_ + "/devices.sqlite"});
  }
  void TearDown() override {
    bus_.Stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  // bussim with the given scenario text, fast, with the carried image.
  bool StartBus(const std::string& scenario, std::vector<std::string> extra = {}) {
    const std::string file = dir_ + "/bus.scn";
    std::ofstream(file) << scenario;
    std::vector<std::string> args = {"--fast",  "--scenario", file, "--image",
                                     servicetest::SourceDir() + "/package/firmware/sample.hex",
                                     "--state", statePath()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!bus_.Start(args)) return false;
    options_.setEnv.push_back({"FLASHLOADER_PORTS", bus_.link()});
    return true;
  }
  // The tests' build of the program, its fixed pauses short, unless the test
  // asks for the shipped program with its real pauses.
  bool StartProgram(std::vector<std::string> args = {}) {
    args.insert(args.begin(), realPauses_ ? testsupport::FlashloaderPath()
                                          : testsupport::ShortPausesFlashloaderPath());
    return term_.Start(args, options_);
  }
  // The simulator's state now (it writes it on SIGUSR1).
  std::string StateNow() {
    unlink(statePath().c_str());
    kill(bus_.pid(), SIGUSR1);
    for (int i = 0; i < 200; ++i) {
      std::string s = ReadText(statePath());
      if (s.find("\"bus\"") != std::string::npos && s.rfind('}') != std::string::npos &&
          s.find("\n}\n") != std::string::npos)
        return s;
      usleep(10000);
    }
    return {};
  }
  // Stops the simulator, which writes its state, and returns that state.
  std::string FinalState() {
    bus_.Stop();
    return ReadText(statePath());
  }
  std::string statePath() const { return dir_ + "/state.json"; }
  // Names in the working folder that end in `suffix`.
  std::vector<std::string> Files(const std::string& suffix) const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
          names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }

  std::string dir_;
  bool realPauses_ = false;
  testsupport::TerminalOptions options_;
  servicetest::BusSim bus_;
  testsupport::Terminal term_;
};

}  // namespace apptest
