#pragma once
// Spin locks. Holding one keeps the thread at dispatch level. The lock word records its holder,
// so acquiring a lock the thread already holds, or releasing one it does not hold, is a bug check
// instead of a hang or a silent corruption.

#include "platform/base/basetypes.h"
#include "platform/kernel/irql.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

// Any level. Makes the lock free.
void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Up to dispatch level. Raises to dispatch level, acquires, and returns the previous level in
// `oldLevel` for the release.
void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldLevel);
// Dispatch level. Releases and returns to `oldLevel`.
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldLevel);
// Dispatch level (a bug check below it). Acquire and release without changing the level.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
