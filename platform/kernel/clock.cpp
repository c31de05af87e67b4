/*
 * Keeps the installed kernel clock in one atomic pointer, falling back to a shared real clock
 * while none is installed. It also converts Windows-style times onto that clock. Timeouts become
 * deadlines on the clock's monotonic scale. System time comes from the clock's Unix time, rescaled
 * to 100 ns units and shifted to 1601.
 */
#include "platform/kernel/clock.h"

#include <atomic>

#include "platform/kernel/real_clock.h"

namespace {

// System time (100 ns units since 1601-01-01) at the Unix epoch.
constexpr int64_t kSystemTimeAtUnixEpoch = 116'444'736'000'000'000;

// Never destroyed: timers and waits may outlive static destruction order.
KernelClock& sharedRealClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

// Null means the shared RealClock. Acquire and release ordering makes a clock's construction
// visible to the threads that load it.
std::atomic<KernelClock*> installed{nullptr};

int64_t systemTimeNow() { return KiCurrentClock().unixNanoseconds() / 100 + kSystemTimeAtUnixEpoch; }

}  // namespace

KernelClock& KiCurrentClock() {
  KernelClock* clock = installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : sharedRealClock();
}

KernelClock* KiInstallClock(KernelClock* clock) {
  KernelClock* previous = installed.exchange(clock, std::memory_order_acq_rel);
  return previous;
}

uint64_t KiDeadlineFromTimeout(const LARGE_INTEGER& timeout) {
  uint64_t now = KiCurrentClock().nowNanoseconds();
  if (timeout.QuadPart < 0) {
    // Relative: -10000 means 10000 × 100 ns, a deadline 1 ms after now.
    return now + static_cast<uint64_t>(-timeout.QuadPart) * kNanosecondsPer100ns;
  }
  // An absolute time becomes its distance from the current system time; a time already past yields
  // now, so the wait ends at once.
  int64_t ahead = timeout.QuadPart - systemTimeNow();
  return ahead > 0 ? now + static_cast<uint64_t>(ahead) * kNanosecondsPer100ns : now;
}

ULONGLONG KeQueryInterruptTime() { return KiCurrentClock().nowNanoseconds() / kNanosecondsPer100ns; }

void KeQuerySystemTime(LARGE_INTEGER* currentTime) { currentTime->QuadPart = systemTimeNow(); }

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), APC_LEVEL, __LINE__, 0);
  KernelClock& clock = KiCurrentClock();
  clock.sleepUntil(KiDeadlineFromTimeout(*interval));
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  KernelClock& clock = KiCurrentClock();
  // 250 microseconds sets the deadline 250,000 ns past now.
  clock.stallUntil(clock.nowNanoseconds() + static_cast<uint64_t>(microseconds) * 1000);
}
