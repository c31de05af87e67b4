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

struct KEVENT {
  int32_t type;         // EVENT_TYPE
  int32_t signalState;  // futex word of a kernel event: 0 clear, 1 signalled
  int32_t fd;           // eventfd of an event shared with user mode, or -1
  int32_t reserved;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// Any level. Sets a kernel event's type and initial state.
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Stand-in extension for the object manager: an event whose state is the eventfd `fd` (not owned).
void KiInitializeEventOnFd(PRKEVENT event, EVENT_TYPE type, int fd);

// Up to dispatch level. Signals the event; returns the previous state. `wait` is accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Up to dispatch level. Clears the event (KeResetEvent also returns the previous state).
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Passive level, or dispatch level with a zero timeout. Waits until `object` (a KEVENT) is
// signalled. `timeout` as Windows gives it: null waits forever, negative is relative in 100 ns
// units, zero polls. Returns STATUS_SUCCESS or STATUS_TIMEOUT. The time runs on the kernel clock,
// so under a virtual clock a timed wait advances virtual time (see clock.h).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout);
