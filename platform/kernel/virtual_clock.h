#pragma once
// A discrete-event clock for tests: time stands still until a thread advances it, and every
// timer due on the way runs on that thread, in time order, with the clock reading its due
// instant. Kernel waits advance it themselves: a delay or stall moves time to its deadline; a
// timed wait steps from one due timer instant to the next until its object is signalled or the
// deadline is reached (so a single-threaded test in which a driver waits for completions that a
// timer delivers runs the same way every time). Waits without a timeout block for real.
//
// One thread advances at a time; a timer callback may advance the clock further (a stall inside
// a callback), which runs the timers due meanwhile before the outer advance goes on.

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/timer_queue.h"

class VirtualClock final : public KernelClock {
 public:
  // 2021-01-01 00:00:00 UTC, where the wall clock of a virtual machine starts by default.
  static constexpr int64_t kDefaultUnixStart = 1'609'459'200'000'000'000;

  explicit VirtualClock(uint64_t startNanoseconds = 0, int64_t unixStartNanoseconds = kDefaultUnixStart);

  // Any thread, any level. Moves time forward by `duration`, running the timers due on the way.
  void advance(std::chrono::nanoseconds duration);
  // As advance, to the absolute time `target` (no effect when it is not ahead).
  void advanceTo(uint64_t target);
  // Moves time to the next due timer instant if that is not after `limit` and runs the timers due
  // then; otherwise moves time to `limit`. No effect when time has reached `limit`.
  void advanceStep(uint64_t limit);

  uint64_t nowNanoseconds() override;
  int64_t unixNanoseconds() override;
  void sleepUntil(uint64_t deadline) override;
  void stallUntil(uint64_t deadline) override;
  uint64_t startTimer(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) override;
  bool cancelTimer(uint64_t timerId) override;
  VirtualClock* asVirtual() override { return this; }

 private:
  void runDueBy(uint64_t instant);
  void moveTo(uint64_t instant);

  std::recursive_mutex advancing_;
  std::atomic<uint64_t> now_;
  int64_t unixStart_;
  uint64_t start_;
  TimerQueue timers_;
};
