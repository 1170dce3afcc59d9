// The backend's per-thread record of the last failing call, read by LastError.
#pragma once
#include <windows.h>

#include <cstdint>

namespace platform::win32 {

// Records `error` (a system error code) as this thread's last failure.
void SetLastFailure(uint32_t error);
// Records GetLastError() as it is now; returns false, for
// `return FailWithSystemError();`.
bool FailWithSystemError();

// Asks once per process for a 1 ms system timer period, so that sleeps and
// waits with time-outs keep millisecond grain instead of the default tick
// (15.6 ms). Never ended: the process keeps it for its life.
void EnsureFineTimer();

// Opens a regular file by `path` with `access` and `disposition` of
// CreateFileA, never through a link (file.h): a reparse point, a folder or
// a device under the name is refused. INVALID_HANDLE_VALUE on failure, the
// reason recorded. `inheritable`: a child process may be given the handle.
HANDLE OpenRegularFile(const char* path, DWORD access, DWORD disposition, DWORD share,
                       bool inheritable);

// The event a process of this program watches for a control event from its
// starter where no console carries one (a starter without a console, a
// child without one): a manual-reset event named by the process's id, made
// by whichever side comes first, in the session's namespace.
HANDLE ControlEventOf(DWORD processId);

}  // namespace platform::win32
