// A port that does not open is named with why in every mode, on standard
// error, as "PORT (TERMINAL): why": the real program in a terminal, a port
// that is not there and one this user may not open (the program run as
// nobody, which the simulator's terminal does not let in).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"

using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

constexpr int kLimitMs = 300000;
const char kDenied[] = "permission denied (is this user in the group dialout? see the README)";

class PortNotOpened : public UpgradeRun {
 protected:
  // The program as the user nobody, with no supplementary group, in a folder
  // it may write.
  bool StartAsNobody(std::vector<std::string> args) {
    chmod(dir_.c_str(), 0777);
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               testsupport::ShortPausesFlashloaderPath()});
    return term_.Start(args, options_);
  }
};

TEST_F(PortNotOpened, EveryModeSaysWhy) {
  ASSERT_EQ(geteuid(), 0u) << "the test runs the program as another user";
  ASSERT_TRUE(StartBus("device address=17 product=20 version=2.00.10 serial=117 "
                       "model=QRF-TC-2000 name=\"Dryer\"\n"));
  const std::string link = bus_.link();
  char terminal[PATH_MAX];
  ASSERT_NE(realpath(link.c_str(), terminal), nullptr);
  // The simulator's folder open to all, so that nobody reaches its terminal
  // and is refused by the terminal itself.
  chmod(link.substr(0, link.rfind('/')).c_str(), 0755);
  // Short enough for -c.
  const std::string missing = "/dev/ttyNONE7";
  ASSERT_NE(access(missing.c_str(), F_OK), 0);
  const std::string deniedLine = "flashloader: " + link + " (" + terminal + "): " + kDenied;
  const std::string missingLine = "flashloader: " + missing + ": no such port";
  struct Case {
    const char* what;
    bool nobody;
    std::vector<std::string> env;   // FLASHLOADER_PORTS, when set
    std::vector<std::string> args;
    std::string line;               // on standard error
    int exitCode;
    std::string summary;            // --upgrade-all: its summary's line
  };
  const std::vector<Case> cases = {
      {"list, a port of the list not there", false, {missing}, {"--list"}, missingLine, 3, ""},
      {"list, a port given not there", false, {}, {"--list", "--port=" + missing}, missingLine, 3,
       ""},
      {"list, a port of the list not permitted", true, {link}, {"--list"}, deniedLine, 3, ""},
      {"list, a port given not permitted", true, {}, {"--list", "--port=" + link}, deniedLine, 3,
       ""},
      {"upgrade-all, not there", false, {missing}, {"--upgrade-all"}, missingLine, 4,
       "  " + missing + ": could not open: no such port"},
      {"upgrade-all, not permitted", true, {}, {"--upgrade-all", "--port=" + link}, deniedLine, 4,
       "  " + link + ": could not open: " + kDenied},
      {"direct mode, not there", false, {}, {"-c", missing}, missingLine, 5, ""},
      {"direct mode, not permitted", true, {}, {"-c", link, "-a", "17"}, deniedLine, 5, ""},
  };
  testsupport::TerminalOptions base = options_;
  std::erase_if(base.setEnv, [](const auto& e) { return e.first == "FLASHLOADER_PORTS"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options_ = base;
    if (!c.env.empty()) options_.setEnv.push_back({"FLASHLOADER_PORTS", c.env[0]});
    ASSERT_TRUE(c.nobody ? StartAsNobody(c.args) : StartProgram(c.args));
    EXPECT_EQ(ExitCode(term_.WaitExit(kLimitMs)), c.exitCode) << term_.Output();
    const std::string out = term_.Output();
    const size_t at = out.find(c.line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(out[at + c.line.size()] == '\r' || out[at + c.line.size()] == '\n') << out;
    if (!c.summary.empty()) {
      EXPECT_NE(out.find(c.summary), std::string::npos) << out;
    }
    // No device was asked: nothing says one did not answer, and the link's
    // own code stays out of it.
    EXPECT_EQ(out.find("answered"), std::string::npos) << out;
    EXPECT_EQ(out.find("error code"), std::string::npos) << out;
  }
}

}  // namespace
