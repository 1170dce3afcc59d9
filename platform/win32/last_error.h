// The backend's per-thread record of the last failing call, read by LastError.
#pragma once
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

}  // namespace platform::win32
