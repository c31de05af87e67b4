/*
 * Keeps time in an atomic nanosecond count that only moves forward, and advances it under a
 * recursive mutex. Each due timer runs with the clock first set to its due instant. Sleeps and
 * stalls advance the clock instead of blocking.
 */
#include "platform/kernel/virtual_clock.h"

#include <algorithm>

VirtualClock::VirtualClock(uint64_t startNanoseconds, int64_t unixStartNanoseconds)
    : now_(startNanoseconds), unixStart_(unixStartNanoseconds), start_(startNanoseconds) {}

void VirtualClock::advance(std::chrono::nanoseconds duration) {
  // Zero and negative durations are ignored.
  if (duration.count() <= 0) return;
  advanceTo(now_.load() + static_cast<uint64_t>(duration.count()));
}

void VirtualClock::advanceTo(uint64_t target) {
  // Recursive so a timer callback running under this advance can advance again on the same thread.
  std::lock_guard<std::recursive_mutex> guard(advancing_);
  runDueBy(target);
  moveTo(target);
}

void VirtualClock::advanceStep(uint64_t limit) {
  std::lock_guard<std::recursive_mutex> guard(advancing_);
  if (now_.load() >= limit) return;
  std::optional<uint64_t> next = timers_.earliestDue();
  // Example with now 100 and limit 500: an earliest due of 300 gives 300; an overdue 50 gives 100,
  // running it at the current time; 700 or no timer gives 500.
  uint64_t instant = next && *next < limit ? std::max(*next, now_.load()) : limit;
  runDueBy(instant);
  moveTo(instant);
}

void VirtualClock::runDueBy(uint64_t instant) {
  while (auto due = timers_.take(instant)) {
    // Each due timer runs with the clock already at its due instant.
    moveTo(due->due);
    timers_.run(*due);
  }
}

void VirtualClock::moveTo(uint64_t instant) {
  uint64_t current = now_.load();
  // Compare-and-swap only raises the count: if a callback already advanced past instant, the clock
  // stays there.
  while (current < instant && !now_.compare_exchange_weak(current, instant)) {
  }
}

uint64_t VirtualClock::nowNanoseconds() { return now_.load(); }

// Example: start_ 0 and now 2'000'000'000 gives unixStart_ plus two seconds.
int64_t VirtualClock::unixNanoseconds() { return unixStart_ + static_cast<int64_t>(now_.load() - start_); }

// Sleeps and stalls do not block: they move virtual time to the deadline, running the timers due
// on the way.
void VirtualClock::sleepUntil(uint64_t deadline) { advanceTo(deadline); }

void VirtualClock::stallUntil(uint64_t deadline) { advanceTo(deadline); }

uint64_t VirtualClock::startTimer(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) {
  return timers_.start(firstDue, period, std::move(callback));
}

bool VirtualClock::cancelTimer(uint64_t timerId) { return timers_.cancel(timerId); }
