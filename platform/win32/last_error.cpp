#include "platform/win32/last_error.h"

#include <windows.h>
#include <mmsystem.h>

#include <atomic>

#include "platform/serial.h"

namespace platform {
namespace win32 {
namespace {
// GetLastError is overwritten by any later system call, so the value is kept
// apart until the caller asks for it.
thread_local uint32_t tLastError = 0;
std::atomic<bool> gFineTimer{false};
}  // namespace

void SetLastFailure(uint32_t error) { tLastError = error; }

bool FailWithSystemError() {
  tLastError = GetLastError();
  return false;
}

void EnsureFineTimer() {
  if (gFineTimer.load(std::memory_order_acquire)) return;
  if (!gFineTimer.exchange(true, std::memory_order_acq_rel)) timeBeginPeriod(1);
}

}  // namespace win32

int LastError() { return static_cast<int>(win32::tLastError); }

}  // namespace platform
