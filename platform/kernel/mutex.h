#pragma once
// Kernel mutexes: the lock a driver holds across a whole passive-level operation that waits,
// copies user memory, maps pages or calls other drivers, none of which a spin lock allows. The
// holder stays at its level (passive), and the owning thread may acquire the mutex again; each
// acquisition is released once.

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/event.h"
#include "platform/kernel/irql.h"

struct KMUTEX {
  int32_t lockWord;   // futex word: 0 free, 1 held, 2 held with threads waiting
  int32_t recursion;  // acquisitions by the owner not yet released
  uint64_t owner;     // the holding thread (a stand-in thread number), 0 when free
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

// Ours. p1: the mutex, p2: what went wrong (below), p3: the calling thread's number.
constexpr uint32_t KMUTEX_MISUSE = 0xDC02;
namespace mutex_bug {
constexpr uintptr_t ReleasedByNonOwner = 1;
constexpr uintptr_t UnsupportedTimeout = 2;  // p4: the timeout's value
}  // namespace mutex_bug

// Any level. Makes the mutex free; `level` is accepted and ignored.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);

// Passive or APC level (a bug check above). Acquires the mutex, waiting while another thread
// holds it. `timeout`: null waits as long as it takes; a zero timeout only tries and returns
// STATUS_TIMEOUT when another thread holds it. Any other timeout is a bug check (no caller needs
// one). `reason`, `mode` and `alertable` are accepted and ignored. STATUS_SUCCESS once held.
NTSTATUS KeWaitForMutexObject(PRKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                              LARGE_INTEGER* timeout);
// Passive or APC level, by the owner (a bug check otherwise). Releases one acquisition; the
// mutex becomes free with the last, and one waiting thread takes it. `wait` is accepted and
// ignored. Returns the state before the release (1 free, 0 or below held; as KeReadStateMutex).
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
// Any level. 1 when free; otherwise 1 minus the owner's acquisitions.
LONG KeReadStateMutex(PRKMUTEX mutex);
