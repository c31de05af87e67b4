#pragma once
// The clock of a running machine: CLOCK_MONOTONIC, sleeps to absolute deadlines
// (clock_nanosleep with TIMER_ABSTIME, so a late wake-up does not shift later ones), and a timer
// thread of its own, started with the first timer, that runs the callbacks.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/timer_queue.h"

class RealClock final : public KernelClock {
 public:
  // `realtimeTimerThread`: run the timer thread under SCHED_FIFO where the system allows it
  // (the machine asks for it; tests do not).
  explicit RealClock(bool realtimeTimerThread = false);
  ~RealClock() override;

  uint64_t nowNanoseconds() override;
  int64_t unixNanoseconds() override;
  void sleepUntil(uint64_t deadline) override;
  void stallUntil(uint64_t deadline) override;
  uint64_t startTimer(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) override;
  bool cancelTimer(uint64_t timerId) override;

 private:
  void runTimers();

  bool realtimeTimerThread_;
  TimerQueue timers_;
  std::once_flag threadStarted_;
  std::thread timerThread_;
};
