#pragma once
// Time as Win32 programs read and spend it, on the process's own real time (CLOCK_MONOTONIC), never
// on the machine's clock, which may run virtual.

#include "platform/win32/windows_types.h"

// Any thread. Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
DWORD timeGetTime();

// Any thread. Blocks the calling thread for `milliseconds` (0: gives up the rest of its slice).
void Sleep(DWORD milliseconds);
