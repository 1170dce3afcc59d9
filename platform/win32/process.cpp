// Child processes on Windows: CreateProcessA with a command line that the C
// runtime splits back into the same arguments, and standard handles that the
// child inherits, passed in a list so that it inherits only those.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/win32/last_error.h"

namespace platform {

struct Process {
  HANDLE handle = nullptr;
  HANDLE control = nullptr;  // its control event, once one was handed to it
  bool ended = false;  // its exit code has been taken, and is in exitCode
  int exitCode = 0;
};

namespace {

// The program's name is read up to the next space or tab, or between quotes
// with no escapes; a path holds no quote.
void AppendProgram(std::string& line, const char* path) {
  const bool quote = !*path || std::strpbrk(path, " \t");
  if (quote) line += '"';
  line += path;
  if (quote) line += '"';
}

// An argument as the C runtime reads it back: in quotes when it holds white
// space or a quote (or is empty); inside, a quote is escaped by a backslash,
// and backslashes are doubled where a quote follows them.
void AppendArgument(std::string& line, const char* arg) {
  line += ' ';
  if (*arg && !std::strpbrk(arg, " \t\n\v\"")) {
    line += arg;
    return;
  }
  line += '"';
  for (const char* p = arg;; ++p) {
    size_t backslashes = 0;
    while (*p == '\\') {
      ++backslashes;
      ++p;
    }
    if (*p == '\0') {
      line.append(backslashes * 2, '\\');  // before the closing quote
      break;
    }
    if (*p == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    line += *p;
  }
  line += '"';
}

// An inheritable copy of one of this process's standard handles; the handle
// itself when there is none or it cannot be copied (best effort: the child
// then shares whatever it can of it).
HANDLE InheritableStdHandle(DWORD which, bool* copied) {
  HANDLE handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  *copied = handle && handle != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS);
  return *copied ? copy : handle;
}

// The handles a start opened for its child, closed once the child has its own.
struct ChildHandles {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE error = INVALID_HANDLE_VALUE;
  bool outputOwned = false;
  bool errorOwned = false;
  ~ChildHandles() {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (outputOwned) CloseHandle(output);
    if (errorOwned && error != output) CloseHandle(error);
  }
};

// The job every started process is put in: closed only when this process
// ends, which then ends them all.
HANDLE startedJob = nullptr;
std::once_flag jobMade;

HANDLE StartedJob() {
  std::call_once(jobMade, [] {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      return;
    }
    startedJob = job;
  });
  return startedJob;
}

}  // namespace

Process* ProcessStart(const char* const* argv, const char* outputPath) {
  if (!argv || !argv[0]) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string line;
  AppendProgram(line, argv[0]);
  for (const char* const* arg = argv + 1; *arg; ++arg) AppendArgument(line, *arg);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  ChildHandles child;
  child.input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
  if (child.input == INVALID_HANDLE_VALUE) {
    win32::FailWithSystemError();
    return nullptr;
  }
  if (outputPath) {
    // Append-only access: every write lands at the end, whoever else writes.
    // Never through a link planted under its name (file.h).
    child.output = win32::OpenRegularFile(outputPath, FILE_APPEND_DATA, OPEN_ALWAYS,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, true);
    if (child.output == INVALID_HANDLE_VALUE) return nullptr;
    child.outputOwned = true;
    child.error = child.output;
  } else {
    child.output = InheritableStdHandle(STD_OUTPUT_HANDLE, &child.outputOwned);
    child.error = InheritableStdHandle(STD_ERROR_HANDLE, &child.errorOwned);
  }

  // Only the child's own handles are inherited: an inheritable handle that
  // another thread has just opened for its child stays out of this one.
  HANDLE inherited[3];
  DWORD count = 0;
  inherited[count++] = child.input;
  if (child.outputOwned) inherited[count++] = child.output;
  if (child.errorOwned && child.error != child.output) inherited[count++] = child.error;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::string listSpace(listSize, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listSpace.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    win32::FailWithSystemError();
    return nullptr;
  }
  const bool listed =
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                count * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    win32::FailWithSystemError();
    DeleteProcThreadAttributeList(list);
    return nullptr;
  }

  STARTUPINFOEXA start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = child.input;
  start.StartupInfo.hStdOutput = child.output;
  start.StartupInfo.hStdError = child.error;
  start.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // The path is given as the program too, so that no search takes another
  // program of the same name. A group of its own, so that a control event
  // can be handed to it alone; suspended until it is in the job, so that
  // nothing it starts escapes the job either. A starter without a console
  // (GetConsoleCP says 0) would have each child open a window of its own:
  // the child gets a console without one.
  const DWORD noWindow = GetConsoleCP() == 0 ? CREATE_NO_WINDOW : 0;
  const bool started = CreateProcessA(
      argv[0], line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | noWindow,
      nullptr, nullptr,
      &start.StartupInfo, &info);
  if (!started) win32::FailWithSystemError();
  DeleteProcThreadAttributeList(list);
  if (!started) return nullptr;
  // Where no job can be had (a job of ours that forbids it), the child runs
  // without one: it then outlives a starter that is killed.
  if (HANDLE job = StartedJob()) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  Process* process = new Process;
  process->handle = info.hProcess;
  return process;
}

int ProcessWait(Process* process, uint32_t timeoutMs, int* exitCode) {
  if (!process->ended) {
    // kInfinite is INFINITE.
    switch (WaitForSingleObject(process->handle, timeoutMs)) {
      case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!GetExitCodeProcess(process->handle, &code)) {
          win32::FailWithSystemError();
          *exitCode = -1;
          return PROCESS_WAIT_FAILED;
        }
        process->ended = true;
        process->exitCode = static_cast<int>(code);
        break;
      }
      case WAIT_TIMEOUT:
        return PROCESS_RUNNING;
      default:
        win32::FailWithSystemError();
        *exitCode = -1;
        return PROCESS_WAIT_FAILED;
    }
  }
  *exitCode = process->exitCode;
  return PROCESS_ENDED;
}

void ProcessKill(Process* process) {
  // A process that has ended refuses it; nothing else can hold this handle.
  if (!process->ended) TerminateProcess(process->handle, kProcessKilledExitCode);
}

void ProcessSendControl(Process* process, int event) {
  (void)event;  // a break is the one event a console hands to a group of its own
  if (process->ended) return;
  const DWORD id = GetProcessId(process->handle);
  // Only a console this process shares with the child carries the break;
  // without one (a run started by a service, a task, a program of no
  // console) the child's control event does. The event stays open here until
  // the process is released, so that a child yet to look finds it set.
  if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id)) return;
  if (process->control == nullptr) process->control = win32::ControlEventOf(id);
  if (process->control != nullptr) SetEvent(process->control);
}

void ProcessEndWithStarter() {}

int ProcessCurrentId() { return static_cast<int>(GetCurrentProcessId()); }

bool HostName(char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  char name[256];
  DWORD length = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &length)) {
    length = sizeof name;
    if (!GetComputerNameA(name, &length)) return false;
  }
  std::snprintf(out, size, "%s", name);
  return out[0] != '\0';
}

void ProcessRelease(Process* process) {
  if (!process) return;
  CloseHandle(process->handle);
  if (process->control != nullptr) CloseHandle(process->control);
  delete process;
}

bool SelfExecutablePath(char* out, size_t size) {
  if (size == 0) {
    win32::SetLastFailure(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const DWORD room = size < MAXDWORD ? static_cast<DWORD>(size) : MAXDWORD;
  const DWORD length = GetModuleFileNameA(nullptr, out, room);
  if (length == 0) return win32::FailWithSystemError();
  // A name that does not fit is cut to the buffer's size.
  if (length >= room) {
    win32::SetLastFailure(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

}  // namespace platform
