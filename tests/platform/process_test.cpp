// Child processes: real programs (/bin/sh) started, waited for and killed,
// their output in real files.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/serial.h"

namespace {

using namespace platform;

// Far beyond what a short shell command takes on a stalled machine; a wait
// that never sees the end fails here instead of hanging the run.
constexpr uint32_t kEndBoundMs = 60000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Nothing a failed case started outlives it.
    for (Process* process : started_) {
      int code = 0;
      ProcessKill(process);
      ProcessWait(process, kEndBoundMs, &code);
      ProcessRelease(process);
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts argv and keeps it for the tear-down; null when it did not start.
  Process* Start(std::vector<const char*> argv, const char* outputPath) {
    argv.push_back(nullptr);
    Process* process = ProcessStart(argv.data(), outputPath);
    if (process) started_.push_back(process);
    return process;
  }

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::vector<Process*> started_;
};

TEST_F(ProcessTest, OutputExitCodeArgumentsAndInput) {
  // A file this program holds open without close-on-exec.
  const int stray = open(Path("stray").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(stray, 0);
  const std::string strayTest = "if [ -e /proc/self/fd/" + std::to_string(stray) +
                                " ]; then echo open; else echo closed; fi";
  struct Case {
    const char* what;
    std::vector<const char*> argv;
    int exitCode;
    const char* output;
  } cases[] = {
      {"both outputs, in order, after what the file held",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\nerr\n"},
      {"arguments with spaces and quotes, and an empty one",
       {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "q\"x", "", "back\\slash\\"}, 0,
       "a b|q\"x||back\\slash\\|"},
      {"standard input is empty",
       {"/bin/sh", "-c", "if read -r line; then echo \"read $line\"; else echo none; fi"}, 0,
       "none\n"},
      {"ended by a signal, unblocked in it: 128 + its number",
       {"/bin/sh", "-c", "echo before; kill -TERM $$; echo after"}, 128 + SIGTERM, "before\n"},
      {"none of the parent's other files", {"/bin/sh", "-c", strayTest.c_str()}, 0, "closed\n"},
  };
  // Started from a thread that blocks the signals a program takes by sigwait.
  sigset_t taken, before;
  sigemptyset(&taken);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&taken, signal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &taken, &before), 0);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Path("output.txt");
    WriteAll(output, "there already\n");
    Process* process = Start(c.argv, output.c_str());
    ASSERT_NE(process, nullptr) << LastError();
    int code = -1;
    ASSERT_EQ(ProcessWait(process, kEndBoundMs, &code), PROCESS_ENDED);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(ReadAll(output), std::string("there already\n") + c.output);
  }
  close(stray);
}

TEST_F(ProcessTest, WithoutOutputFileWritesWhereTheParentDoes) {
  const std::string ours = Path("ours.txt");
  std::fflush(stdout);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  {
    const int file = open(ours.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  Process* process = Start({"/bin/sh", "-c", "echo out; echo err >&2"}, nullptr);
  int code = -1;
  const int state = process ? ProcessWait(process, kEndBoundMs, &code) : PROCESS_WAIT_FAILED;
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(state, PROCESS_ENDED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(ours), "out\nerr\n");
}

TEST_F(ProcessTest, KilledWhileRunningEndsAsKilledAndStaysEnded) {
  const std::string output = Path("output.txt");
  Process* process = Start({"/bin/sh", "-c", "exec sleep 600"}, output.c_str());
  ASSERT_NE(process, nullptr);
  int code = -1;
  EXPECT_EQ(ProcessWait(process, 0, &code), PROCESS_RUNNING);
  ProcessKill(process);
  ASSERT_EQ(ProcessWait(process, kEndBoundMs, &code), PROCESS_ENDED);
  EXPECT_EQ(code, kProcessKilledExitCode);
  EXPECT_EQ(kProcessKilledExitCode, 128 + SIGKILL);
  // A kill after the end reaches nothing; the end is reported again as it was.
  ProcessKill(process);
  code = -1;
  EXPECT_EQ(ProcessWait(process, 0, &code), PROCESS_ENDED);
  EXPECT_EQ(code, kProcessKilledExitCode);
}

// A program started with SIGCHLD ignored would have its children reaped by
// the system, and their ends never learned: the start takes them back.
TEST_F(ProcessTest, ChildEndsAreLearnedEvenWhenSigchldWasIgnored) {
  struct sigaction was {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &was), 0);
  Process* process = Start({"/bin/sh", "-c", "exit 4"}, Path("output.txt").c_str());
  ASSERT_NE(process, nullptr);
  int code = -1;
  EXPECT_EQ(ProcessWait(process, kEndBoundMs, &code), PROCESS_ENDED);
  EXPECT_EQ(code, 4);
  sigaction(SIGCHLD, &was, nullptr);
}

// A control event reaches the process as the signal its own handler takes,
// and it ends as that signal ends it.
TEST_F(ProcessTest, ControlEventsReachTheProcessAsTheirSignals) {
  const struct {
    int event;
    int signal;
  } cases[] = {{CONTROL_INTERRUPT, SIGINT}, {CONTROL_TERMINATE, SIGTERM}, {CONTROL_HANGUP, SIGHUP}};
  const std::string output = Path("output.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    Process* process = Start({"/bin/sh", "-c", "exec sleep 600"}, output.c_str());
    ASSERT_NE(process, nullptr);
    ProcessSendControl(process, c.event);
    int code = -1;
    ASSERT_EQ(ProcessWait(process, kEndBoundMs, &code), PROCESS_ENDED);
    EXPECT_EQ(code, 128 + c.signal);
    ProcessSendControl(process, c.event);  // after the end: reaches nothing
  }
}

// A started process is told who started it, so that it can tell when its
// starter has gone before it asked to end with it.
TEST_F(ProcessTest, AStartedProcessKnowsItsStarter) {
  const std::string output = Path("output.txt");
  Process* process =
      Start({"/bin/sh", "-c", "echo \"$FLASHLOADER_STARTER_PID\""}, output.c_str());
  ASSERT_NE(process, nullptr);
  int code = -1;
  ASSERT_EQ(ProcessWait(process, kEndBoundMs, &code), PROCESS_ENDED);
  EXPECT_EQ(ReadAll(output), std::to_string(ProcessCurrentId()) + "\n");
  EXPECT_EQ(ProcessCurrentId(), static_cast<int>(getpid()));
}

// A file made for one run alone is made only where nothing has the name;
// the run's child appends to it, and neither follows a link.
TEST_F(ProcessTest, StatusFileMadeNewAndAppendedNeverThroughALink) {
  const std::string file = Path("run.status"), link = Path("planted.status"),
                    target = Path("target.txt");
  WriteAll(target, "kept\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileAppendExisting(file.c_str()), nullptr);  // not made yet
  std::FILE* made = FileCreateNew(file.c_str());
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  EXPECT_EQ(FileCreateNew(file.c_str()), nullptr);  // there now
  EXPECT_EQ(FileCreateNew(link.c_str()), nullptr);
  EXPECT_EQ(FileAppendExisting(link.c_str()), nullptr);
  std::FILE* appended = FileAppendExisting(file.c_str());
  ASSERT_NE(appended, nullptr);
  std::fputs("device 1\n", appended);
  std::fclose(appended);
  EXPECT_EQ(ReadAll(file), "device 1\n");
  EXPECT_EQ(ReadAll(target), "kept\n");
}

// A start that cannot happen is null, with the reason, and runs nothing.
TEST_F(ProcessTest, StartThatCannotHappenIsNull) {
  const std::string marker = Path("ran");
  const std::string script = "touch " + marker;
  const std::string notProgram = Path("plain.txt");
  WriteAll(notProgram, "echo\n");
  const std::string output = Path("output.txt");
  const std::string outputInMissingFolder = Path("missing/output.txt");
  struct Case {
    const char* what;
    std::vector<const char*> argv;
    const char* output;
    int error;
  } cases[] = {
      {"a missing program", {"/nonexistent/program", "-c", script.c_str()}, output.c_str(), ENOENT},
      {"a file that is not executable", {notProgram.c_str()}, output.c_str(), EACCES},
      {"an output file in a missing folder", {"/bin/sh", "-c", script.c_str()},
       outputInMissingFolder.c_str(), ENOENT},
      {"no program at all", {}, output.c_str(), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Start(c.argv, c.output), nullptr);
    EXPECT_EQ(LastError(), c.error);
  }
  EXPECT_EQ(access(marker.c_str(), F_OK), -1);
}

// Each wait takes only its own process's end: neither another started
// process's nor that of a child started some other way.
TEST_F(ProcessTest, WaitTakesOnlyItsOwnProcess) {
  const pid_t foreign = fork();
  ASSERT_GE(foreign, 0);
  if (foreign == 0) _exit(4);
  // Ended, but not taken: there for a careless wait to take.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(foreign), &info, WEXITED | WNOWAIT), 0);

  const std::string output = Path("output.txt");
  Process* first = Start({"/bin/sh", "-c", "exit 3"}, output.c_str());
  Process* second = Start({"/bin/sh", "-c", "exit 5"}, output.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  int code = -1;
  ASSERT_EQ(ProcessWait(second, kEndBoundMs, &code), PROCESS_ENDED);
  EXPECT_EQ(code, 5);
  ASSERT_EQ(ProcessWait(first, kEndBoundMs, &code), PROCESS_ENDED);
  EXPECT_EQ(code, 3);

  int status = 0;
  ASSERT_EQ(waitpid(foreign, &status, 0), foreign);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
}

TEST(SelfExecutablePath, NamesThisProgramAndNeedsRoomForTheWholeName) {
  char path[PATH_MAX];
  ASSERT_TRUE(SelfExecutablePath(path, sizeof path)) << LastError();
  const std::string self = path;
  const std::string name = "/platform_process_test";
  ASSERT_GE(self.size(), name.size());
  EXPECT_EQ(self.substr(self.size() - name.size()), name);
  struct stat named{}, running{};
  ASSERT_EQ(stat(path, &named), 0);
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  EXPECT_TRUE(named.st_dev == running.st_dev && named.st_ino == running.st_ino);

  struct Case {
    size_t size;
    bool fits;
  } cases[] = {{self.size() + 1, true}, {self.size(), false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> out(c.size, 'x');
    EXPECT_EQ(SelfExecutablePath(out.data(), out.size()), c.fits);
    if (c.fits) EXPECT_EQ(std::string(out.data()), self);
    else EXPECT_EQ(LastError(), ENAMETOOLONG);
  }
}

}  // namespace
