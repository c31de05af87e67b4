#pragma once
// Win32 events: eventfds in the process's handle table, so the kernel can reference them by
// handle and wake the process (platform/kernel/object.h). Auto-reset and manual-reset as Win32
// defines them. Waits run on real time (CLOCK_MONOTONIC): a user process keeps its own time even
// when the kernel runs on a virtual clock. Without an installed transport (no handle table) every
// call fails with ERROR_NOT_READY.

#include "platform/win32/windows_types.h"

// Any thread. A new unnamed event; `manualReset` FALSE makes it auto-reset (one satisfied wait
// clears it). Returns null with the last error: ERROR_NOT_SUPPORTED for a named event,
// ERROR_TOO_MANY_OPEN_FILES when no descriptor is left.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);

// Any thread. Signal and clear. FALSE with ERROR_INVALID_HANDLE when `event` is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Any thread. Waits until `handle` (an event, or a thread: signalled once it has ended) is signalled, at most `milliseconds` (INFINITE: no
// limit; 0: a poll). WAIT_OBJECT_0 (an auto-reset event is then cleared by this wait),
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE for anything that is neither.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
