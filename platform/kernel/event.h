#pragma once
// Kernel events (dispatcher objects) as drivers use them. A KEVENT is usually embedded in a
// larger record and never torn down, so a plain kernel event holds no operating-system resource:
// its state is a futex word. An event that mirrors a user-mode event (the object body that
// ObReferenceObjectByHandle returns for a user event handle) keeps its state in that event's
// eventfd instead, so a KeSetEvent in the kernel wakes the user process.

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/irql.h"

enum EVENT_TYPE : int32_t {
  NotificationEvent = 0,    // manual reset: stays signalled until cleared
  SynchronizationEvent = 1, // auto reset: one satisfied wait clears it
};

enum KWAIT_REASON : int32_t { Executive = 0, UserRequest = 6 };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

// A wait is satisfied at the moment of the KeSetEvent that releases it, as on Windows: setting
// and at once clearing a notification event still releases every thread that was waiting, and
// two sets of a synchronization event with two threads waiting release both.
struct KEVENT {
  int32_t type;         // EVENT_TYPE
  // Futex word of a kernel event. Notification: bit 0 signalled, the bits above count the sets
  // (a waiter that sees the count move was released). Synchronization: releases available, one
  // for each registered waiter a set released plus one while the event itself is signalled.
  int32_t signalState;
  int32_t fd;           // eventfd of an event shared with user mode, or -1
  int32_t waiters;      // synchronization event: threads registered as waiting on the futex word
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// Any level. Sets a kernel event's type and initial state.
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Stand-in extension for the object manager: an event whose state is the eventfd `fd` (not owned;
// made non-blocking here if it is not, since waits must never block in read). Set writes 1, clear
// reads the counter away, a wait polls for readability (a synchronization wait then takes the
// count with a read, and polls again when another waiter was first).
void KiInitializeEventOnFd(PRKEVENT event, EVENT_TYPE type, int fd);

// Up to dispatch level. Signals the event; returns the previous state. `wait` is accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Up to dispatch level. Clears the event (KeResetEvent also returns the previous state).
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Passive or APC level, or dispatch level with a zero timeout (anything else is a bug check).
// Waits until `object` (a KEVENT) is signalled. `timeout` as Windows gives it: null waits forever,
// negative is relative in 100 ns units, positive an absolute system time, zero polls. Returns
// STATUS_SUCCESS or STATUS_TIMEOUT. The time runs on the kernel clock, so under a virtual clock a
// timed wait advances virtual time (see virtual_clock.h).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout);
