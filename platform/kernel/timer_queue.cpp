#include "platform/kernel/timer_queue.h"

#include <chrono>
#include <ctime>

namespace {

uint64_t monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t TimerQueue::start(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t id = nextId_++;
  Timer timer;
  timer.due = firstDue;
  timer.period = period;
  timer.callback = std::make_shared<ClockTimerCallback>(std::move(callback));
  timers_.emplace(id, std::move(timer));
  order_.emplace(firstDue, id);
  changed_.notify_all();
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
  if (timer.runner == std::this_thread::get_id()) return wouldRunAgain;
  changed_.wait(guard, [&] { return timers_.find(id) == timers_.end(); });
  return wouldRunAgain;
}

std::optional<uint64_t> TimerQueue::earliestDue() {
  std::lock_guard<std::mutex> guard(lock_);
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::optional<TimerQueue::Due> TimerQueue::take(uint64_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  if (order_.empty() || order_.begin()->first > limit) return std::nullopt;
  auto [due, id] = *order_.begin();
  order_.erase(order_.begin());
  Timer& timer = timers_.at(id);
  timer.running = true;
  timer.runner = std::this_thread::get_id();
  return Due{id, due, timer.callback};
}

std::optional<TimerQueue::Due> TimerQueue::waitAndTake() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopped_) {
    if (order_.empty()) {
      changed_.wait(guard);
      continue;
    }
    uint64_t due = order_.begin()->first;
    if (due > monotonicNow()) {
      // steady_clock is CLOCK_MONOTONIC, so this is an absolute-deadline wait on our time base.
      std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(due)};
      changed_.wait_until(guard, deadline);
      continue;
    }
    uint64_t id = order_.begin()->second;
    order_.erase(order_.begin());
    Timer& timer = timers_.at(id);
    timer.running = true;
    timer.runner = std::this_thread::get_id();
    return Due{id, due, timer.callback};
  }
  return std::nullopt;
}

void TimerQueue::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  changed_.notify_all();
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
    order_.emplace(timer.due, ran.id);
  }
  changed_.notify_all();
}

void TimerQueue::run(const Due& due) {
  KIRQL oldLevel;
  KeRaiseIrql(DISPATCH_LEVEL, &oldLevel);
  (*due.callback)();
  KeLowerIrql(oldLevel);
  finish(due);
}
