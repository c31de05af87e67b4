#pragma once
// Threads: POSIX threads behind Win32 thread handles. A thread handle is signalled (for
// WaitForSingleObject) once the thread has ended; closing it leaves the thread running. There is
// no TerminateThread: a thread killed from outside can die holding a lock, so threads here end by
// returning, and a thread blocked in a pipe call is woken for that with CancelSynchronousIo.
//
// Priorities map onto Linux scheduling where the system lets this user have them:
// THREAD_PRIORITY_TIME_CRITICAL asks for SCHED_FIFO, the others for a nice value. Every real-time
// priority given to a program's thread stays below the simulated machine's clock thread, which
// stands in for the hardware. Refused requests leave the thread as it was, and the call still
// succeeds, as on Windows where a process may always set its own threads' priorities.

#include "platform/win32/windows_types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
constexpr DWORD STILL_ACTIVE = 259;

// Any thread. Starts `start(parameter)` on a new thread and returns its handle (and its
// identifier in `*threadId` when given). `stackSize` is a minimum: as on Windows, where it is the
// committed part of a larger reservation, the thread gets at least 1 MiB, so a 4096-byte request
// works here too. Null with the last error: ERROR_INVALID_PARAMETER for a null `start` or flags
// other than STACK_SIZE_PARAM_IS_A_RESERVATION (no suspended start), ERROR_NOT_ENOUGH_MEMORY when
// no thread can be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);

// Any thread. Sets and reads the priority of a thread made by CreateThread (see the top of this
// file for what it does). Set: FALSE with ERROR_INVALID_HANDLE for another handle,
// ERROR_INVALID_PARAMETER for a value that is none of the constants above. Get:
// THREAD_PRIORITY_ERROR_RETURN with ERROR_INVALID_HANDLE.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Any thread. STILL_ACTIVE while the thread runs, then what its routine returned. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a thread.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Any thread. Wakes the named pipe call (ConnectNamedPipe, ReadFile, WriteFile) that `thread` is
// blocked in; it fails with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND when the thread is
// in no such call (the request is not kept for a later call), ERROR_INVALID_HANDLE for a handle
// that is not a thread.
BOOL CancelSynchronousIo(HANDLE thread);

// Any thread. The calling thread's identifier (the Linux thread id), unique while it runs.
DWORD GetCurrentThreadId();
