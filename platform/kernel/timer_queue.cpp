/*
 * Keeps the armed timers in a map by id, plus an ordered set of (due, id) pairs for the ones
 * waiting to run. take moves a timer's set node into the timer and marks it running. run calls the
 * callback at dispatch level, then finish either puts the node back with the next due time or
 * erases the timer. cancel removes an idle timer at once; for a running one it sets cancelled and
 * waits on finished_ until finish erases it. One waiting thread sleeps on the futex word
 * generation_, which start and stop bump to wake it.
 */
#include "platform/kernel/timer_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

uint64_t monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Sleeps while *word == expected, until woken or CLOCK_MONOTONIC reaches `deadline` (0: no deadline).
void futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, uint64_t deadline) {
  // With FUTEX_WAIT_BITSET the timeout is an absolute CLOCK_MONOTONIC instant, so a deadline of
  // 2'500'000'000 ns becomes {2 s, 500'000'000 ns}.
  timespec until{static_cast<time_t>(deadline / 1'000'000'000u), static_cast<long>(deadline % 1'000'000'000u)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          deadline != 0 ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

uint64_t TimerQueue::start(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  // Ids only grow, so timers with the same due time sort in the order they were started.
  uint64_t id = nextId_++;
  Timer timer;
  timer.due = firstDue;
  timer.period = period;
  timer.callback = std::make_shared<ClockTimerCallback>(std::move(callback));
  timers_.emplace(id, std::move(timer));
  order_.emplace(firstDue, id);
  wakeWaiter();
  return id;
}

bool TimerQueue::cancel(uint64_t id) {
  std::unique_lock<std::mutex> guard(lock_);
  auto found = timers_.find(id);
  if (found == timers_.end() || found->second.cancelled) return false;
  Timer& timer = found->second;
  if (!timer.running) {
    order_.erase({timer.due, id});
    timers_.erase(found);
    return true;
  }
  timer.cancelled = true;
  bool wouldRunAgain = timer.period != 0;
  // A callback that cancels its own timer must not wait for itself. finish erases the timer
  // afterwards because cancelled is set.
  if (timer.runner == std::this_thread::get_id()) return wouldRunAgain;
  ++cancelWaiters_;
  // finish erases every cancelled timer, so the entry's disappearance means the callback is over.
  finished_.wait(guard, [&] { return timers_.find(id) == timers_.end(); });
  --cancelWaiters_;
  return wouldRunAgain;
}

std::optional<uint64_t> TimerQueue::earliestDue() {
  std::lock_guard<std::mutex> guard(lock_);
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::optional<TimerQueue::Due> TimerQueue::take(uint64_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  return takeLocked(limit);
}

std::optional<TimerQueue::Due> TimerQueue::takeLocked(uint64_t limit) {
  if (order_.empty() || order_.begin()->first > limit) return std::nullopt;
  Order::node_type node = order_.extract(order_.begin());
  const auto [due, id] = node.value();
  Timer& timer = timers_.at(id);
  timer.orderNode = std::move(node);
  timer.running = true;
  timer.runner = std::this_thread::get_id();
  return Due{id, due, timer.callback};
}

std::optional<TimerQueue::Due> TimerQueue::waitAndTake() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopped_) {
    if (auto due = takeLocked(monotonicNow())) return due;
    const uint64_t deadline = order_.empty() ? 0 : order_.begin()->first;
    // generation_ is read under lock_ before the unlock. A start that runs after the unlock bumps
    // it, so the futex wait returns at once instead of missing the wake-up.
    const uint32_t seen = generation_.load(std::memory_order_relaxed);
    waiterAsleep_.store(true, std::memory_order_seq_cst);
    guard.unlock();
    futexWaitUntil(generation_, seen, deadline);
    waiterAsleep_.store(false, std::memory_order_relaxed);
    guard.lock();
  }
  return std::nullopt;
}

void TimerQueue::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  wakeWaiter();
}

// Under lock_: the waiter re-reads the queue. The generation moves first, so a waiter that read
// it before this change finds it moved and does not sleep.
void TimerQueue::wakeWaiter() {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (waiterAsleep_.load(std::memory_order_seq_cst)) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

void TimerQueue::finish(const Due& ran) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = timers_.find(ran.id);
  Timer& timer = found->second;
  timer.running = false;
  if (timer.cancelled || timer.period == 0) {
    timers_.erase(found);
  } else {
    timer.due = ran.due + timer.period;
    // The extracted node is reused with the next due time, counted from the scheduled time: a run
    // due at 5'000'000 with period 1'000'000 goes back at 6'000'000.
    timer.orderNode.value() = {timer.due, ran.id};
    order_.insert(std::move(timer.orderNode));
  }
  if (cancelWaiters_ != 0) finished_.notify_all();
}

void TimerQueue::run(const Due& due) {
  KIRQL oldLevel;
  KeRaiseIrql(DISPATCH_LEVEL, &oldLevel);
  (*due.callback)();
  KeLowerIrql(oldLevel);
  finish(due);
}
