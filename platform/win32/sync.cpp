// Semaphores and the re-entrant lock on the system's own objects.
#include <windows.h>

#include <cstdio>

namespace {
// The system's wait results, kept before their macros are removed: the
// platform's own WaitResult names are the same words.
constexpr DWORD kSystemWaitTimeout = WAIT_TIMEOUT;
}  // namespace
#undef WAIT_TIMEOUT
#undef WAIT_FAILED

#include "platform/sync.h"

#include "platform/win32/last_error.h"

namespace platform {

struct Semaphore {
  HANDLE handle;
};

Semaphore* SemaphoreCreate(int initial, int maximum, const char* name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Names are private to the process: the system's namespace is shared by
  // every process of the session, and a second copy of the program must not
  // take or release the first one's semaphores. The process id keeps them
  // apart; within the process a second create of a name opens the same one
  // (ERROR_ALREADY_EXISTS, its first counts stand).
  char scoped[MAX_PATH];
  const char* objectName = nullptr;
  if (name != nullptr && name[0] != '\0') {
    int n = std::snprintf(scoped, sizeof scoped, "flashloader-%lu-%s",
                          static_cast<unsigned long>(GetCurrentProcessId()), name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof scoped) {
      win32::SetLastFailure(ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    objectName = scoped;
  }
  HANDLE handle = CreateSemaphoreA(nullptr, initial, maximum, objectName);
  if (handle == nullptr) {
    win32::FailWithSystemError();
    return nullptr;
  }
  win32::SetLastFailure(GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : 0);
  return new Semaphore{handle};
}

int SemaphoreWait(Semaphore* sem, uint32_t timeoutMs) {
  if (sem == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (timeoutMs != kInfinite && timeoutMs != 0) win32::EnsureFineTimer();
  const DWORD result = WaitForSingleObject(sem->handle, timeoutMs);
  if (result == WAIT_OBJECT_0) return WAIT_SIGNALED;
  if (result == kSystemWaitTimeout) return WAIT_TIMEOUT;
  win32::FailWithSystemError();
  return WAIT_FAILED;
}

int SemaphoreWaitUs(Semaphore* sem, uint64_t timeoutUs) {
  // The system waits in whole milliseconds: rounded up, never short.
  const uint64_t ms = (timeoutUs + 999u) / 1000u;
  return SemaphoreWait(sem, ms >= kInfinite ? kInfinite - 1 : static_cast<uint32_t>(ms));
}

bool SemaphoreRelease(Semaphore* sem, int count) {
  if (sem == nullptr || count <= 0) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Fails (ERROR_TOO_MANY_POSTS) and adds nothing beyond the maximum.
  if (!ReleaseSemaphore(sem->handle, count, nullptr)) return win32::FailWithSystemError();
  return true;
}

void SemaphoreClose(Semaphore* sem) {
  if (sem == nullptr) return;
  CloseHandle(sem->handle);
  delete sem;
}

struct RecursiveLock {
  CRITICAL_SECTION section;
};

RecursiveLock* LockCreate() {
  RecursiveLock* lock = new RecursiveLock;
  InitializeCriticalSection(&lock->section);
  return lock;
}
void LockTake(RecursiveLock* lock) { EnterCriticalSection(&lock->section); }
void LockRelease(RecursiveLock* lock) { LeaveCriticalSection(&lock->section); }
void LockDestroy(RecursiveLock* lock) {
  if (lock == nullptr) return;
  DeleteCriticalSection(&lock->section);
  delete lock;
}

void SleepMs(uint32_t ms) {
  if (ms != 0) win32::EnsureFineTimer();
  Sleep(ms);
}

void SleepUs(uint64_t us) {
  // Whole milliseconds, rounded up, so a gap slept is never short.
  const uint64_t ms = (us + 999u) / 1000u;
  SleepMs(ms >= kInfinite ? kInfinite - 1 : static_cast<uint32_t>(ms));
}

}  // namespace platform
