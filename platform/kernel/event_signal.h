#pragma once
// Stand-in extension beside KeSetEvent (event.h), for a caller that does not look at the event's
// previous state. On an event shared with user mode that state costs a system call of its own (a
// poll of the eventfd) beside the write that signals; KiSignalEvent makes the write alone, as the
// completion path signalling a client every period needs.

#include "platform/kernel/event.h"

// Up to dispatch level.
void KiSignalEvent(PRKEVENT event);
