#pragma once
// The armed timers of one clock, in due order (ties in order of starting), and the rule that a
// cancelled timer's callback is over when cancel returns. Both clocks keep their timers here.
// Taking, running and re-arming a periodic timer allocates nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/kernel/clock.h"

class TimerQueue {
 public:
  struct Due {
    uint64_t id;
    uint64_t due;
    std::shared_ptr<ClockTimerCallback> callback;
  };

  uint64_t start(uint64_t firstDue, uint64_t period, ClockTimerCallback callback);
  bool cancel(uint64_t id);

  // The earliest due instant, if any timer is armed.
  std::optional<uint64_t> earliestDue();
  // Takes the earliest timer due at or before `limit` for running; it stays out of the queue
  // until finish(). Null when none is due by then.
  std::optional<Due> take(uint64_t limit);
  // As take(), but blocks until a timer is due on CLOCK_MONOTONIC or until stop() was called. For
  // one waiting thread.
  std::optional<Due> waitAndTake();
  void stop();
  // Re-arms a periodic timer (unless it was cancelled meanwhile) and releases cancellers.
  void finish(const Due& ran);

  // Runs a taken timer's callback at dispatch level and finishes it.
  void run(const Due& due);

 private:
  using Order = std::set<std::pair<uint64_t, uint64_t>>;  // (due, id) of armed timers not running

  struct Timer {
    uint64_t due = 0;
    uint64_t period = 0;
    // The timer's place in order_ while it runs, taken out whole and put back when it is
    // re-armed: a periodic timer's every tick allocates and frees nothing.
    Order::node_type orderNode;
    std::shared_ptr<ClockTimerCallback> callback;
    bool running = false;
    bool cancelled = false;
    std::thread::id runner;
  };

  std::optional<Due> takeLocked(uint64_t limit);
  void wakeWaiter();

  std::mutex lock_;
  // Cancellers waiting for a running callback to finish.
  std::condition_variable finished_;
  uint32_t cancelWaiters_ = 0;
  // The waiting thread sleeps on this word (a futex with an absolute deadline) rather than on a
  // condition variable, whose mutex comes back marked contended after every timed-out wait and
  // costs a second system call per tick to release.
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> waiterAsleep_{false};
  std::map<uint64_t, Timer> timers_;
  Order order_;
  uint64_t nextId_ = 1;
  bool stopped_ = false;
};
