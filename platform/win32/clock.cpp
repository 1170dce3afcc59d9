// The monotonic clock on the performance counter, and the periodic timer: one
// thread per timer waiting on its stop event until absolute deadlines, so
// lateness never accumulates and a stop wakes it at once.
#include "platform/clock.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/last_error.h"

namespace platform {

namespace {

uint64_t CounterFrequency() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);  // never fails on the systems that run us
    return static_cast<uint64_t>(f.QuadPart);
  }();
  return frequency;
}

uint64_t NowNs() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t counts = static_cast<uint64_t>(c.QuadPart);
  const uint64_t f = CounterFrequency();
  // Split, so that counts * 1e9 never overflows.
  return counts / f * 1000000000u + counts % f * 1000000000u / f;
}

// After a stall longer than this (a suspended machine, a debugger) the timer
// starts a fresh schedule instead of firing every missed period in one burst.
constexpr uint64_t kMaxCatchUpNs = 1000000000u;

}  // namespace

uint32_t MonotonicMs() { return static_cast<uint32_t>(NowNs() / 1000000u); }
uint64_t MonotonicUs() { return NowNs() / 1000u; }

struct PeriodicTimer {
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  HANDLE stopEvent = nullptr;
  uint64_t periodNs = 0;
  TimerCallback tick = nullptr;
  void* arg = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> selfRelease{false};  // stopped from its own callback
};

namespace {

void ReleaseTimer(PeriodicTimer* timer) {
  CloseHandle(timer->stopEvent);
  CloseHandle(timer->thread);
  delete timer;
}

DWORD WINAPI TimerThread(void* raw) {
  PeriodicTimer* timer = static_cast<PeriodicTimer*>(raw);
  uint64_t deadline = NowNs() + timer->periodNs;
  while (!timer->stop.load(std::memory_order_acquire)) {
    uint64_t now = NowNs();
    if (now < deadline) {
      // Whole milliseconds, rounded up: the wait never ends before the deadline.
      DWORD waitMs = static_cast<DWORD>((deadline - now + 999999u) / 1000000u);
      if (WaitForSingleObject(timer->stopEvent, waitMs) == WAIT_OBJECT_0) break;
      now = NowNs();
    }
    // Every period whose deadline has passed gets its tick, late ones at once.
    if (now > deadline && now - deadline > kMaxCatchUpNs) deadline = now;
    while (deadline <= now && !timer->stop.load(std::memory_order_acquire)) {
      timer->tick(timer->arg);
      deadline += timer->periodNs;
    }
  }
  if (timer->selfRelease.load(std::memory_order_acquire)) ReleaseTimer(timer);
  return 0;
}

}  // namespace

PeriodicTimer* PeriodicTimerStart(uint32_t periodMs, TimerCallback tick, void* arg) {
  if (periodMs == 0 || tick == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  win32::EnsureFineTimer();
  PeriodicTimer* timer = new PeriodicTimer;
  timer->periodNs = static_cast<uint64_t>(periodMs) * 1000000u;
  timer->tick = tick;
  timer->arg = arg;
  timer->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (timer->stopEvent == nullptr) {
    win32::FailWithSystemError();
    delete timer;
    return nullptr;
  }
  timer->thread = CreateThread(nullptr, 0, TimerThread, timer, CREATE_SUSPENDED, &timer->threadId);
  if (timer->thread == nullptr) {
    win32::FailWithSystemError();
    CloseHandle(timer->stopEvent);
    delete timer;
    return nullptr;
  }
  // At the level of the time-critical link threads, so that the ticks they
  // count on arrive while they are busy.
  SetThreadPriority(timer->thread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(timer->thread);
  return timer;
}

void PeriodicTimerStop(PeriodicTimer* timer) {
  if (timer == nullptr) return;
  if (GetCurrentThreadId() == timer->threadId) {
    // Called from the tick itself: the thread cannot wait for itself, so it
    // ends after this callback and releases the timer on its way out.
    timer->selfRelease.store(true, std::memory_order_release);
    timer->stop.store(true, std::memory_order_release);
    return;
  }
  timer->stop.store(true, std::memory_order_release);
  SetEvent(timer->stopEvent);
  WaitForSingleObject(timer->thread, INFINITE);
  ReleaseTimer(timer);
}

}  // namespace platform
