// The monotonic clock and the periodic timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

using namespace platform;

namespace {

TEST(Clock, MillisecondsAndMicrosecondsAgree) {
  // One clock: a reading in microseconds lies between the millisecond
  // readings taken around it, however long the machine stalls in between.
  for (int i = 0; i < 3; ++i) {
    uint32_t before = MonotonicMs();
    uint64_t us = MonotonicUs();
    uint32_t after = MonotonicMs();
    // In wrapping arithmetic, as the millisecond count wraps.
    EXPECT_LE(static_cast<uint32_t>(us / 1000) - before, after - before) << before << " " << us << " " << after;
    SleepMs(30);
  }
  uint64_t us0 = MonotonicUs();
  SleepMs(30);
  EXPECT_GE(MonotonicUs() - us0, 30000u);
}

struct TickLog {
  static constexpr int kMax = 2000;
  std::atomic<int> count{0};
  uint64_t at[kMax];      // MonotonicUs of each tick, written by the timer thread only
  int stallAtTick = -1;   // this tick sleeps stallMs, as a late wake-up would
  uint32_t stallMs = 0;
  int stopAtTick = -1;    // this tick stops the timer from within
  std::atomic<PeriodicTimer*> self{nullptr};
};

void RecordTick(void* raw) {
  auto* log = static_cast<TickLog*>(raw);
  int n = log->count.load(std::memory_order_relaxed);
  if (n < TickLog::kMax) log->at[n] = MonotonicUs();
  log->count.store(n + 1, std::memory_order_release);
  if (n + 1 == log->stallAtTick) SleepMs(log->stallMs);
  if (log->stopAtTick > 0 && n + 1 >= log->stopAtTick) {
    if (PeriodicTimer* self = log->self.exchange(nullptr)) PeriodicTimerStop(self);
  }
}

TEST(PeriodicTimer, CatchesUpMissedPeriodsInsteadOfDrifting) {
  // One tick takes 60 ms (30 periods). A timer that sleeps relative to its
  // last wake-up would be 60 ms behind its deadlines from then on, for good;
  // this one fires the missed ticks at once, never ahead of their deadlines,
  // and is on time again. (A stall of the machine makes ticks late too, but
  // for its own length only: between stalls they are on time.)
  TickLog log;
  log.stallAtTick = 20;
  log.stallMs = 60;
  uint64_t start = MonotonicUs();
  PeriodicTimer* timer = PeriodicTimerStart(2, RecordTick, &log);
  ASSERT_NE(timer, nullptr);
  SleepMs(400);
  uint64_t before = MonotonicUs() - start;
  int ticks = log.count.load(std::memory_order_acquire);
  PeriodicTimerStop(timer);
  int stopped = log.count.load();

  EXPECT_LE(ticks, static_cast<int>(before / 2000) + 1) << "ticks ahead of the clock";
  ASSERT_LE(stopped, TickLog::kMax);
  ASSERT_GT(stopped, 20) << "the timer stopped ticking";
  uint64_t leastLate = UINT64_MAX;
  for (int k = 0; k < stopped; k++) {
    const uint64_t deadline = start + 2000u * (k + 1);
    ASSERT_GE(log.at[k], deadline) << "tick " << k + 1 << " came before its time";
    if (k >= 20) leastLate = std::min(leastLate, log.at[k] - deadline);
  }
  EXPECT_LT(leastLate, 30000u) << "every tick after the slow one was 30 ms late or more: the timer drifted";
  SleepMs(20);
  EXPECT_EQ(log.count.load(), stopped) << "a tick after the stop";
}

TEST(PeriodicTimer, StopsFromItsOwnCallback) {
  // Static: the timer thread ends on its own after the stop, unjoined.
  static TickLog log;
  log.stopAtTick = 5;
  PeriodicTimer* timer = PeriodicTimerStart(2, RecordTick, &log);
  ASSERT_NE(timer, nullptr);
  log.self.store(timer);
  // The first tick from the fifth on that finds the timer stops it.
  for (int i = 0; i < 1000 && (log.count.load() < 5 || log.self.load() != nullptr); i++) SleepMs(5);
  ASSERT_EQ(log.self.load(), nullptr) << "the callback never stopped the timer";
  int stopped = log.count.load();
  EXPECT_GE(stopped, 5);
  SleepMs(50);
  EXPECT_EQ(log.count.load(), stopped) << "a tick after the stop from within";
}

TEST(PeriodicTimer, RefusesAZeroPeriodOrNoCallback) {
  int dummy = 0;
  EXPECT_EQ(PeriodicTimerStart(0, RecordTick, &dummy), nullptr);
  EXPECT_EQ(PeriodicTimerStart(2, nullptr, &dummy), nullptr);
}

}  // namespace
