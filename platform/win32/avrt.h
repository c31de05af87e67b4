#pragma once
// The multimedia class scheduler ("avrt.dll"): a thread joins a task and gets its priorities.
// Programs reach these entries through LoadLibraryA("avrt.dll") and GetProcAddress, as they must
// be ready for a system without them. Joining a task moves the calling thread to SCHED_FIFO
// below the simulated hardware (thread_scheduling.h); where the system does not allow real time
// for this user, joining fails with ERROR_PRIVILEGE_NOT_HELD and the program goes on without it.

#include "platform/win32/windows_types.h"

enum AVRT_PRIORITY : int {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};

using AvSetMmThreadCharacteristicsARoutine = HANDLE (*)(LPCSTR taskName, LPDWORD taskIndex);
using AvSetMmThreadPriorityRoutine = BOOL (*)(HANDLE task, AVRT_PRIORITY priority);
using AvRevertMmThreadCharacteristicsRoutine = BOOL (*)(HANDLE task);

// The calling thread joins the task ("Audio", "Capture", "Playback" or "Pro Audio", letter case
// ignored) at normal priority; `*taskIndex` gets 1 when it was 0. Returns the membership's handle,
// or null with ERROR_INVALID_TASK_NAME, ERROR_INVALID_PARAMETER (null index) or
// ERROR_PRIVILEGE_NOT_HELD.
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex);
// Any thread. The member thread's priority within the task. FALSE with ERROR_INVALID_HANDLE or
// ERROR_INVALID_PARAMETER.
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
// Any thread. The member thread leaves the task (back to the normal policy) and the handle is
// closed. FALSE with ERROR_INVALID_HANDLE.
BOOL AvRevertMmThreadCharacteristics(HANDLE task);
