#include "platform/kernel/remove_lock.h"

#include "platform/kernel/interlocked.h"

namespace {

void misuse(PIO_REMOVE_LOCK lock, LONG count) {
  KeBugCheckEx(REMOVE_LOCK_MISUSE, reinterpret_cast<uintptr_t>(lock), static_cast<uintptr_t>(count), 0, 0);
}

void dropOne(PIO_REMOVE_LOCK lock) {
  LONG remaining = InterlockedDecrement(&lock->count);
  // Only removal drops the driver's own hold, so zero before removal is one release too many.
  if (remaining < 0 || (remaining == 0 && __atomic_load_n(&lock->removed, __ATOMIC_SEQ_CST) == 0)) {
    misuse(lock, remaining);
  }
  if (remaining == 0) KeSetEvent(&lock->removeEvent, IO_NO_INCREMENT, 0);
}

}  // namespace

void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes, ULONG highWatermark) {
  PAGED_CODE();
  lock->removed = 0;
  lock->count = 1;
  KeInitializeEvent(&lock->removeEvent, NotificationEvent, 0);
  lock->allocateTag = allocateTag;
  lock->maxLockedMinutes = maxLockedMinutes;
  lock->highWatermark = highWatermark;
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  LONG count = InterlockedIncrement(&lock->count);
  // Read after the increment: a remover that set `removed` before our increment is seen here,
  // and one that sets it afterwards waits for our release.
  if (__atomic_load_n(&lock->removed, __ATOMIC_SEQ_CST) != 0) {
    dropOne(lock);
    return STATUS_DELETE_PENDING;
  }
  if (count <= 1) misuse(lock, count);
  if (lock->highWatermark != 0 && static_cast<ULONG>(count - 1) > lock->highWatermark) misuse(lock, count);
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID) { dropOne(lock); }

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID) {
  PAGED_CODE();
  __atomic_store_n(&lock->removed, TRUE_B, __ATOMIC_SEQ_CST);
  LONG afterOwnRelease = InterlockedDecrement(&lock->count);
  // The caller's acquisition and the driver's own hold were both counted.
  if (afterOwnRelease < 1) misuse(lock, afterOwnRelease);
  dropOne(lock);
  KeWaitForSingleObject(&lock->removeEvent, Executive, KernelMode, 0, nullptr);
}
