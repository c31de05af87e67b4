#pragma once
// The kernel's one clock. Everything in the kernel that reads time or waits for it (delays,
// stalls, timed waits, the host controller's frame tick) goes through the clock installed here,
// so a test can run the whole kernel on virtual time.
//
// Two implementations: RealClock (real_clock.h; CLOCK_MONOTONIC, absolute-deadline sleeps) and
// VirtualClock (virtual_clock.h; time moves only when a thread advances it). A program installs
// its clock before drivers run; until then the kernel reads a shared RealClock. Tests install a
// virtual clock with a scope:
//
//   VirtualClock clock;
//   KernelClockScope useClock(clock);   // restores the previous clock when it ends
//   clock.advance(std::chrono::milliseconds(5));

#include <cstdint>
#include <functional>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/irql.h"

class VirtualClock;

// Runs at dispatch level, on the clock's timer thread (real) or on the thread that advances the
// clock (virtual). It may start and cancel timers, including its own.
using ClockTimerCallback = std::function<void()>;

class KernelClock {
 public:
  virtual ~KernelClock() = default;

  // Any level. Monotonic time in nanoseconds (a real clock reads CLOCK_MONOTONIC itself, so its
  // deadlines can be handed to the operating system).
  virtual uint64_t nowNanoseconds() = 0;
  // Any level. Wall-clock time in nanoseconds since 1970-01-01 UTC.
  virtual int64_t unixNanoseconds() = 0;

  // Passive level. Returns once nowNanoseconds() has reached `deadline`.
  virtual void sleepUntil(uint64_t deadline) = 0;
  // Any level. As sleepUntil, but without giving up the processor.
  virtual void stallUntil(uint64_t deadline) = 0;

  // Any level up to dispatch. The callback runs first when the clock reaches `firstDue`, then
  // every `period` nanoseconds (0: once). Instants missed by a late real clock run late, one
  // after another, so a frame tick never loses frames. Returns the timer's id (never 0).
  virtual uint64_t startTimer(uint64_t firstDue, uint64_t period, ClockTimerCallback callback) = 0;
  // Any level up to dispatch. Once this returns the timer's callback is not running and will not
  // run again; called from the timer's own callback it only stops further runs. Returns false
  // when the timer had already fired its last time or was cancelled.
  virtual bool cancelTimer(uint64_t timerId) = 0;

  // The virtual clock behind this interface, or null for a clock that runs on its own.
  virtual VirtualClock* asVirtual() { return nullptr; }
};

// Any level. The installed clock.
KernelClock& KiCurrentClock();
// Installs `clock` (null: the shared RealClock) and returns the previous one. Not for use while
// other threads are waiting on the clock.
KernelClock* KiInstallClock(KernelClock* clock);

class KernelClockScope {
 public:
  explicit KernelClockScope(KernelClock& clock) : previous_(KiInstallClock(&clock)) {}
  ~KernelClockScope() { KiInstallClock(previous_); }
  KernelClockScope(const KernelClockScope&) = delete;
  KernelClockScope& operator=(const KernelClockScope&) = delete;

 private:
  KernelClock* previous_;
};

constexpr uint64_t kNanosecondsPer100ns = 100;

// Any level. Clock deadline of a Windows timeout: negative is relative in 100 ns units, positive
// an absolute system time (KeQuerySystemTime), zero is now.
uint64_t KiDeadlineFromTimeout(const LARGE_INTEGER& timeout);

// Any level. Clock time in 100 ns units.
ULONGLONG KeQueryInterruptTime();
// Any level. Wall-clock time in 100 ns units since 1601-01-01 UTC.
void KeQuerySystemTime(LARGE_INTEGER* currentTime);

// Passive or APC level (a bug check above). Sleeps for `interval` (negative: relative in 100 ns
// units; positive: until that system time). Under a virtual clock the thread advances time to
// the deadline itself, running the timers due on the way. Always returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, LARGE_INTEGER* interval);
// Any level. Busy-waits `microseconds`; under a virtual clock advances time by that much.
void KeStallExecutionProcessor(ULONG microseconds);
