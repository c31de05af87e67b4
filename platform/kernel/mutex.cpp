/*
 * Implements a recursive kernel mutex on a Linux futex. lockWord's three states decide who sleeps
 * and who wakes. owner and recursion are written only by the thread that holds lockWord, or by the
 * owner while releasing. KeWaitForMutexObject acquires, KeReleaseMutex undoes one acquisition, and
 * KeReadStateMutex derives the documented state from lockWord and recursion.
 */
#include "platform/kernel/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// Numbers start at 1 and are fixed per thread, so 0 in `owner` can mean free.
uint64_t currentThreadNumber() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// atomic_ref lets the plain int fields of KMUTEX be used atomically without changing the struct's
// layout.
std::atomic_ref<int32_t> lockWord(KMUTEX* mutex) { return std::atomic_ref<int32_t>(mutex->lockWord); }
std::atomic_ref<int32_t> recursion(KMUTEX* mutex) { return std::atomic_ref<int32_t>(mutex->recursion); }
std::atomic_ref<uint64_t> owner(KMUTEX* mutex) { return std::atomic_ref<uint64_t>(mutex->owner); }

void futexWait(KMUTEX* mutex, int32_t expected) {
  // FUTEX_WAIT sleeps only while the word still equals `expected`. A release that lands between
  // the caller's exchange and this call is therefore not missed.
  syscall(SYS_futex, &mutex->lockWord, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, expected, nullptr, nullptr, 0);
}

void futexWakeOne(KMUTEX* mutex) {
  syscall(SYS_futex, &mutex->lockWord, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void assertWaitLevel(KMUTEX* mutex) {
  const KIRQL level = KeGetCurrentIrql();
  if (level > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, level, APC_LEVEL, __LINE__, reinterpret_cast<uintptr_t>(mutex));
}

}  // namespace

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  lockWord(mutex).store(0, std::memory_order_relaxed);
  recursion(mutex).store(0, std::memory_order_relaxed);
  owner(mutex).store(0, std::memory_order_relaxed);
}

NTSTATUS KeWaitForMutexObject(PRKMUTEX mutex, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
  assertWaitLevel(mutex);
  const uint64_t self = currentThreadNumber();
  // A zero timeout turns the call into a single try.
  const bool tryOnly = timeout != nullptr && timeout->QuadPart == 0;
  if (timeout != nullptr && !tryOnly) {
    KeBugCheckEx(KMUTEX_MISUSE, reinterpret_cast<uintptr_t>(mutex), mutex_bug::UnsupportedTimeout, self,
                 static_cast<uintptr_t>(timeout->QuadPart));
  }
  // Only this thread ever stores its own number, so seeing it means we hold the mutex.
  if (owner(mutex).load(std::memory_order_relaxed) == self) {
    recursion(mutex).fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }

  int32_t seen = 0;
  // Uncontended path: 0 becomes 1, and no futex call is made.
  if (!lockWord(mutex).compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
    if (tryOnly) return STATUS_TIMEOUT;
    // From here on the word says "waiters" until we hold it, so the releaser always wakes one.
    if (seen != 2) seen = lockWord(mutex).exchange(2, std::memory_order_acquire);
    // The loop ends only when the exchange saw 0, meaning this thread took the free word while
    // leaving it at 2.
    while (seen != 0) {
      futexWait(mutex, 2);
      seen = lockWord(mutex).exchange(2, std::memory_order_acquire);
    }
  }
  // Written only after lockWord is held, so the recursion check above sees `self` only in the
  // holder.
  owner(mutex).store(self, std::memory_order_relaxed);
  recursion(mutex).store(1, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  assertWaitLevel(mutex);
  const uint64_t self = currentThreadNumber();
  if (owner(mutex).load(std::memory_order_relaxed) != self) {
    KeBugCheckEx(KMUTEX_MISUSE, reinterpret_cast<uintptr_t>(mutex), mutex_bug::ReleasedByNonOwner, self, 0);
  }
  const int32_t held = recursion(mutex).fetch_sub(1, std::memory_order_relaxed);
  // A nested release keeps the mutex. With 3 acquisitions, held is 3 and the call returns -2, the
  // state before the release.
  if (held > 1) return 1 - held;
  // Cleared before the word is released, so the next owner never finds a stale number here.
  owner(mutex).store(0, std::memory_order_relaxed);
  // From 1 the word drops to 0 and there is no one to wake. From 2 it drops to 1, so the word is
  // set to 0 and one sleeper is woken to retry its exchange.
  if (lockWord(mutex).fetch_sub(1, std::memory_order_release) != 1) {
    lockWord(mutex).store(0, std::memory_order_release);
    futexWakeOne(mutex);
  }
  return 1 - held;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  if (lockWord(mutex).load(std::memory_order_relaxed) == 0) return 1;
  // Held twice, the mutex reads 1 - 2 = -1.
  return 1 - recursion(mutex).load(std::memory_order_relaxed);
}
