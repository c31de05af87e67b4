#pragma once
// Remove lock: keeps a device's driver from tearing the device down while requests are inside
// it. Every request acquires it on entry and releases it when done; removal releases the
// driver's own hold and waits until the last request has left, after which acquisitions fail.

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/event.h"

struct IO_REMOVE_LOCK {
  BOOLEAN removed;
  LONG count;             // 1 for the driver's own hold plus one per acquisition
  KEVENT removeEvent;     // set when the count drops to zero after removal began
  ULONG allocateTag;
  ULONG maxLockedMinutes;
  ULONG highWatermark;    // most acquisitions allowed at once (0: no limit); more is a bug check
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

// Passive level. `allocateTag`, `maxLockedMinutes` are recorded; `highWatermark` is enforced.
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes, ULONG highWatermark);
// Up to dispatch level. STATUS_SUCCESS, or STATUS_DELETE_PENDING (not acquired) once removal began.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Up to dispatch level. Releases one successful acquisition; more releases than acquisitions is a
// bug check.
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Passive level, holding one acquisition. Marks the lock removed, releases that acquisition and
// the driver's own hold, and returns once every other holder has released.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);
