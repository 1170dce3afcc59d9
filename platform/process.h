// Child processes: a copy of this program per port, started with its own
// arguments and output file, waited for and, if need be, ended.
//
// Results: ProcessStart gives null on failure and SelfExecutablePath false
// when the path cannot be told or does not fit, the reason in LastError
// (serial.h). ProcessWait gives a ProcessState.
//
// Thread safety: calls on different processes may run at the same time on
// any threads; one process is used by one thread at a time. A start from one
// thread never hands the files another thread has open to its child.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

struct Process;  // opaque, one per started program

enum ProcessState : int {
  PROCESS_WAIT_FAILED = -1,  // its end cannot be learned (LastError); *exitCode is -1
  PROCESS_RUNNING = 0,
  PROCESS_ENDED = 1,
};

// The exit code of a process ended by ProcessKill, on every system: on POSIX
// 128 + SIGKILL, as a shell reports it; on Windows the code it is ended with.
constexpr int kProcessKilledExitCode = 128 + 9;

// Starts the program at the path argv[0] with the arguments argv[1..] (argv
// ends with a null). Its standard input reads the null device; its standard
// output and standard error are both appended to the file outputPath,
// created if missing (null: the parent's own outputs). The child gets none of
// the parent's other files, and on POSIX no signal blocked, whatever the
// calling thread blocks (signals the parent ignores stay ignored). A program
// that cannot be started (missing, not executable) or an output file that
// cannot be opened is null: nothing has started. On POSIX a SIGCHLD that
// this program ignores is set back to its default first, so that the
// child's end can be learned.
Process* ProcessStart(const char* const* argv, const char* outputPath);

// Waits up to timeoutMs (0: only looks; kInfinite of sync.h: no limit) for
// the process to end. PROCESS_ENDED with the exit code in *exitCode (POSIX:
// the exit status, or 128 + the signal that ended it; Windows: the process's
// exit code), PROCESS_RUNNING when it still runs. Once ended, every later
// call gives PROCESS_ENDED and the same code. Only this process is waited
// for: no other child's end is taken.
int ProcessWait(Process* process, uint32_t timeoutMs, int* exitCode);

// Ends the process at once (SIGKILL, TerminateProcess) if it still runs; its
// end is then seen by ProcessWait. Nothing happens to a process already ended.
void ProcessKill(Process* process);

// Hands the process a control event of console.h (CONTROL_INTERRUPT,
// CONTROL_TERMINATE, CONTROL_HANGUP), which its own control handler takes as
// if it came from its terminal: on POSIX SIGINT, SIGTERM or SIGHUP; on
// Windows a CTRL_BREAK_EVENT to its process group (each started process has
// one of its own), which it takes as an interrupt. Nothing happens to a
// process already ended.
void ProcessSendControl(Process* process, int event);

// Called early by a program that ProcessStart started, after its control
// handler is set: when the process that started it ends, this one is handed
// CONTROL_TERMINATE (Linux: PR_SET_PDEATHSIG; the starter that has already
// ended by this call hands it at once). On Windows every started process is
// in the starter's job, which ends them with it (no handler runs then).
// Nothing elsewhere, or in a program that was not started so.
void ProcessEndWithStarter();

// This process's id, for names that must be this run's own.
int ProcessCurrentId();

// The name of the computer this runs on (POSIX: gethostname; Windows: the
// computer's DNS host name, else its NetBIOS name). False, and "", when it
// cannot be told; a name longer than `size` is cut.
bool HostName(char* out, size_t size);

// Releases the handle without waiting. On POSIX a process still running runs
// on, and when it ends it stays in the process table until this program ends;
// wait for it first to avoid that.
void ProcessRelease(Process* process);

// The path of this program's executable (Linux: /proc/self/exe; Windows: the
// module's file name), as the start of a copy of itself needs it. False when
// it does not fit in `size` characters with its terminating null.
bool SelfExecutablePath(char* out, size_t size);

}  // namespace platform
