#pragma once
// Marks a path that only one completion at a time may be inside. It reports a second entry with
// the driver's "ASSERT wrong  <site>" trace and lets it continue: the USB stack completes one
// transfer of a pipe at a time, so an overlap is a fault to see, not a state to recover from.
// Any level up to dispatch; no lock.

#include <atomic>

#include "driver/driver_trace.h"
#include "platform/kernel/trace.h"

class OneEntryGuard {
 public:
  OneEntryGuard(std::atomic<bool>& inside, int site) : inside_(inside) {
    if (inside_.exchange(true, std::memory_order_acquire)) {
      DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "ASSERT wrong  %d\n", site);
    }
  }
  ~OneEntryGuard() { Leave(); }
  OneEntryGuard(const OneEntryGuard&) = delete;
  OneEntryGuard& operator=(const OneEntryGuard&) = delete;

  // Before handing the transfer back to the USB stack, whose completion may come at once.
  void Leave() {
    if (held_) inside_.store(false, std::memory_order_release);
    held_ = false;
  }

 private:
  std::atomic<bool>& inside_;
  bool held_ = true;
};
