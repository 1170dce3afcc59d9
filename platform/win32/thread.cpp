// Threads on the C runtime's _beginthreadex, so that the runtime's per-thread
// state is set up for them. Priorities are the system's own levels; lowering
// or raising within the process's class needs no privilege.
#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <cerrno>

#include "platform/win32/last_error.h"

namespace platform {

struct Thread {
  HANDLE handle;
};

namespace {

// What the new thread runs, owned by it: the Thread record may be released
// by a detach before the thread has started.
struct StartRecord {
  ThreadFunction fn;
  void* arg;
};

unsigned __stdcall Trampoline(void* raw) {
  StartRecord start = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  start.fn(start.arg);
  return 0;
}

}  // namespace

Thread* ThreadStart(ThreadFunction fn, void* arg, size_t stackSize) {
  if (fn == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The request is the committed part of the stack; the reservation is the
  // executable's default, so a small request is safe here.
  StartRecord* start = new StartRecord{fn, arg};
  uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), Trampoline, start, 0, nullptr);
  if (handle == 0) {
    win32::SetLastFailure(static_cast<uint32_t>(errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                                                : ERROR_INVALID_PARAMETER));
    delete start;
    return nullptr;
  }
  return new Thread{reinterpret_cast<HANDLE>(handle)};
}

bool ThreadSetPriority(Thread* thread, int priority) {
  int level;
  switch (priority) {
    case PRIORITY_NORMAL: level = THREAD_PRIORITY_NORMAL; break;
    case PRIORITY_ABOVE_NORMAL: level = THREAD_PRIORITY_ABOVE_NORMAL; break;
    case PRIORITY_TIME_CRITICAL: level = THREAD_PRIORITY_TIME_CRITICAL; break;
    default:
      win32::SetLastFailure(ERROR_INVALID_PARAMETER);
      return false;
  }
  HANDLE handle = thread != nullptr ? thread->handle : GetCurrentThread();
  if (!SetThreadPriority(handle, level)) return win32::FailWithSystemError();
  return true;
}

bool ThreadJoin(Thread* thread) {
  if (thread == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_HANDLE);
    return false;
  }
  bool ok = WaitForSingleObject(thread->handle, INFINITE) == WAIT_OBJECT_0;
  if (!ok) win32::FailWithSystemError();
  CloseHandle(thread->handle);
  delete thread;
  return ok;
}

void ThreadDetach(Thread* thread) {
  if (thread == nullptr) return;
  CloseHandle(thread->handle);
  delete thread;
}

}  // namespace platform
