// Child processes on POSIX: posix_spawn, which never runs the parent's code
// between fork and exec (the parent has threads, and a lock one of them held
// would stay held in the child), and a pidfd to wait on where the kernel has
// one, a short poll of waitpid otherwise.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/posix/last_error.h"
#include "platform/serial.h"
#include "platform/sync.h"

extern char** environ;

namespace platform {

struct Process {
  pid_t pid = -1;
  int pidfd = -1;      // readable once the process has ended; -1: none, poll waitpid
  bool ended = false;  // its status has been taken, and is in exitCode
  bool lost = false;   // its status was taken elsewhere: the pid may name another process now
  int exitCode = 0;
};

namespace {

// The waitpid poll's pace where there is no pidfd.
constexpr uint32_t kPollMs = 20;

// The starter's id, handed to each child in its environment, so that the
// child can tell whether the process that started it is still its parent.
constexpr char kStarterVariable[] = "FLASHLOADER_STARTER_PID";

// The environment of a child: this program's, with the starter's id in
// place of any such entry there. The strings are the caller's `own`.
char** ChildEnvironment(char* own, size_t ownSize) {
  snprintf(own, ownSize, "%s=%d", kStarterVariable, static_cast<int>(getpid()));
  const size_t nameLength = sizeof kStarterVariable - 1;
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** list = static_cast<char**>(calloc(count + 2, sizeof(char*)));
  if (list == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i)
    if (strncmp(environ[i], kStarterVariable, nameLength) != 0 || environ[i][nameLength] != '=')
      list[n++] = environ[i];
  list[n++] = own;
  list[n] = nullptr;
  return list;
}

// Takes the status of this process if it has ended. PROCESS_ENDED,
// PROCESS_RUNNING or PROCESS_WAIT_FAILED (someone else took its status).
int TakeStatus(Process* process) {
  int status = 0;
  pid_t taken;
  do {
    taken = waitpid(process->pid, &status, WNOHANG);
  } while (taken < 0 && errno == EINTR);
  if (taken == 0) return PROCESS_RUNNING;
  if (taken < 0) {
    process->lost = errno == ECHILD;
    posix::FailWithErrno();
    return PROCESS_WAIT_FAILED;
  }
  process->ended = true;
  process->exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (process->pidfd >= 0) {
    close(process->pidfd);
    process->pidfd = -1;
  }
  return PROCESS_ENDED;
}

// The pidfd calls through the system call itself: the C library's own
// declarations are missing or unusable from C++ in some versions.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool SignalPidfd(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

// Sleeps until the process may have ended, for at most waitMs.
void AwaitEnd(const Process* process, uint32_t waitMs) {
  if (process->pidfd < 0) {
    SleepMs(std::min(waitMs, kPollMs));
    return;
  }
  pollfd entry{process->pidfd, POLLIN, 0};
  // An interrupted poll only brings the next look forward.
  const int pollMs =
      waitMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(waitMs, INT32_MAX));
  poll(&entry, 1, pollMs);
}

}  // namespace

Process* ProcessStart(const char* const* argv, const char* outputPath) {
  if (!argv || !argv[0]) {
    posix::SetLastError(EINVAL);
    return nullptr;
  }
  // A program started with SIGCHLD ignored has its children reaped by the
  // system: their ends could never be learned, and a wait for one would
  // wait for ever. The program that starts children takes their ends back.
  struct sigaction child {};
  if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) {
    child.sa_handler = SIG_DFL;
    child.sa_flags &= ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &child, nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) {
    posix::SetLastError(error);
    return nullptr;
  }
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix::SetLastError(error);
    return nullptr;
  }
  // The output is opened here, never through a link planted under its name
  // (file.h), and handed to the child; the file actions run in the child,
  // in order, and a failing one fails the spawn with its errno.
  std::FILE* output = nullptr;
  if (outputPath) {
    output = FileAppendOrCreate(outputPath);
    if (output == nullptr) {
      const int refused = LastError();
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
      posix::SetLastError(refused);
      return nullptr;
    }
  }
  error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0 && output) {
    error = posix_spawn_file_actions_adddup2(&actions, fileno(output), STDOUT_FILENO);
    if (error == 0)
      error = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // A file another thread opened without close-on-exec (a stdio stream, a
  // library's descriptor) would otherwise stay open in the child for its life.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The calling thread may block the signals that a dedicated thread takes
  // with sigwait; the child must not start with them blocked. What the parent
  // ignores is left ignored, as a shell hands it on.
  sigset_t none;
  sigemptyset(&none);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char starter[sizeof kStarterVariable + 16];
  char** childEnvironment = ChildEnvironment(starter, sizeof starter);
  pid_t pid = -1;
  if (error == 0)
    error = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv),
                        childEnvironment != nullptr ? childEnvironment : environ);
  free(childEnvironment);
  if (output) std::fclose(output);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    posix::SetLastError(error);
    return nullptr;
  }
  Process* process = new Process;
  process->pid = pid;
  // Until its status is taken the pid stays this child's, so the pidfd opened
  // now names it even if it has already ended (and, like every pidfd, is
  // closed on exec). Without one (an old kernel, a filter that refuses the
  // call) the wait polls.
  process->pidfd = OpenPidfd(pid);
  return process;
}

int ProcessWait(Process* process, uint32_t timeoutMs, int* exitCode) {
  const uint32_t start = MonotonicMs();
  for (;;) {
    const int state = process->ended ? PROCESS_ENDED : TakeStatus(process);
    if (state != PROCESS_RUNNING) {
      *exitCode = state == PROCESS_ENDED ? process->exitCode : -1;
      return state;
    }
    if (timeoutMs == kInfinite) {
      AwaitEnd(process, kInfinite);
      continue;
    }
    const uint32_t waited = MonotonicMs() - start;
    if (waited >= timeoutMs) return PROCESS_RUNNING;
    AwaitEnd(process, timeoutMs - waited);
  }
}

void ProcessKill(Process* process) {
  if (process->ended || process->lost) return;
  // Until its status is taken the pid cannot pass to another process; the
  // pidfd names this one whatever becomes of the pid.
  if (process->pidfd < 0 || !SignalPidfd(process->pidfd, SIGKILL)) kill(process->pid, SIGKILL);
}

void ProcessSendControl(Process* process, int event) {
  if (process->ended || process->lost) return;
  const int sig = event == CONTROL_TERMINATE ? SIGTERM : event == CONTROL_HANGUP ? SIGHUP : SIGINT;
  if (process->pidfd < 0 || !SignalPidfd(process->pidfd, sig)) kill(process->pid, sig);
}

void ProcessEndWithStarter() {
  const char* starter = getenv(kStarterVariable);
  if (starter == nullptr) return;
  const long expected = strtol(starter, nullptr, 10);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  // The starter may have ended before the line above: its child has been
  // handed to another parent then, and ends as it would have been told to.
  if (expected > 0 && getppid() != static_cast<pid_t>(expected)) kill(getpid(), SIGTERM);
}

int ProcessCurrentId() { return static_cast<int>(getpid()); }

bool HostName(char* out, size_t size) {
  if (size == 0) return false;
  // A name that fills the buffer may come without its NUL.
  if (gethostname(out, size) != 0) {
    out[0] = '\0';
    return false;
  }
  out[size - 1] = '\0';
  return out[0] != '\0';
}

void ProcessRelease(Process* process) {
  if (!process) return;
  // A process that has ended by now leaves nothing behind.
  if (!process->ended && !process->lost) TakeStatus(process);
  if (process->pidfd >= 0) close(process->pidfd);
  delete process;
}

bool SelfExecutablePath(char* out, size_t size) {
  const ssize_t length = readlink("/proc/self/exe", out, size);
  if (length < 0) return posix::FailWithErrno();
  // readlink fills the buffer without a null: a full buffer may be cut short.
  if (static_cast<size_t>(length) >= size) {
    posix::SetLastError(ENAMETOOLONG);
    return false;
  }
  out[length] = '\0';
  return true;
}

}  // namespace platform
