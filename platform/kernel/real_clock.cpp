/*
 * Implements the kernel clock on POSIX clocks: monotonic time for deadlines, real time for
 * wall-clock reads, absolute sleeps, busy-wait stalls, and timers kept in a TimerQueue. The timer
 * callbacks run on one thread, created by the first startTimer. The destructor stops the queue and
 * then joins that thread, whose loop runs until waitAndTake yields nothing.
 */
#include "platform/kernel/real_clock.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

uint64_t read(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  // For example, tv_sec 2 and tv_nsec 500 give 2'000'000'500 nanoseconds.
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

RealClock::RealClock(bool realtimeTimerThread) : realtimeTimerThread_(realtimeTimerThread) {}

RealClock::~RealClock() {
  timers_.stop();
  if (timerThread_.joinable()) timerThread_.join();
}

uint64_t RealClock::nowNanoseconds() { return read(CLOCK_MONOTONIC); }

int64_t RealClock::unixNanoseconds() { return static_cast<int64_t>(read(CLOCK_REALTIME)); }

void RealClock::sleepUntil(uint64_t deadline) {
  timespec until{static_cast<time_t>(deadline / kNanosecondsPerSecond), static_cast<long>(deadline % kNanosecondsPerSecond)};
  // A signal only restarts the sleep to the same absolute deadline, so no time is lost or added.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void RealClock::stallUntil(uint64_t deadline) {
  // Spins without yielding the processor.
  while (nowNanoseconds() < deadline) {
  }
}

uint64_t RealClock::startTimer(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) {
  // call_once makes concurrent first timers share a single thread.
  std::call_once(threadStarted_, [this] {
    timerThread_ = std::thread([this] { runTimers(); });
    if (realtimeTimerThread_) {
      sched_param priority{};
      // The minimum FIFO priority plus 10.
      priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
      // Refused without the privilege; the timer thread then runs at normal priority.
      pthread_setschedparam(timerThread_.native_handle(), SCHED_FIFO, &priority);
    }
  });
  return timers_.start(firstDue, period, std::move(callback));
}

bool RealClock::cancelTimer(uint64_t timerId) { return timers_.cancel(timerId); }

void RealClock::runTimers() {
  while (auto due = timers_.waitAndTake()) timers_.run(*due);
}
