#include "platform/kernel/spinlock.h"

#include <sched.h>

#include <atomic>

namespace {

// A nonzero value of its own for each thread: the address of a thread-local variable.
KSPIN_LOCK currentHolder() {
  thread_local char marker;
  return reinterpret_cast<KSPIN_LOCK>(&marker);
}

void acquire(PKSPIN_LOCK lock) {
  std::atomic_ref<KSPIN_LOCK> word(*lock);
  KSPIN_LOCK self = currentHolder();
  if (word.load(std::memory_order_relaxed) == self) {
    KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<uintptr_t>(lock), 0, 0, 0);
  }
  unsigned spins = 0;
  while (true) {
    KSPIN_LOCK expected = 0;
    if (word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // The holder is an ordinary thread that the scheduler may have preempted; spinning on with
    // two cores shared by many threads would only delay it.
    if (++spins % 64 == 0) sched_yield();
  }
}

void release(PKSPIN_LOCK lock) {
  std::atomic_ref<KSPIN_LOCK> word(*lock);
  KSPIN_LOCK expected = currentHolder();
  if (!word.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<uintptr_t>(lock), expected, 0, 0);
  }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { std::atomic_ref<KSPIN_LOCK>(*lock).store(0); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldLevel) {
  KeRaiseIrql(DISPATCH_LEVEL, oldLevel);
  acquire(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldLevel) {
  release(lock);
  KeLowerIrql(oldLevel);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, 0, 0);
  acquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { release(lock); }
