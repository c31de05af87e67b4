#pragma once
// Message queues: one per thread, created by the thread's first window or its first call below.
// Posted messages wait in order; a message sent from another thread waits apart and is delivered
// before them, whenever the owner retrieves messages or waits for a sent message's answer; WM_QUIT
// is delivered once the posted messages are gone; a due timer's WM_TIMER comes last. Posted
// messages of a window that is destroyed are dropped.
//
// A program that owns its loop calls GetMessageA, TranslateMessage and DispatchMessageA. A program
// whose loop belongs to someone else (JUCE) adds messageQueueDescriptor() to that loop and calls
// pumpMessages() whenever it is readable.

#include "platform/win32/window_types.h"

// Any thread. Queues the message for `window`'s thread (null window: the calling thread's own
// queue; HWND_BROADCAST: every top-level window of this process, as other processes' windows are
// not seen) and returns at once. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that does not
// exist (or whose thread has ended).
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Any thread. Queues a thread message (no window) for the thread `threadId` (GetCurrentThreadId),
// which must have a message queue. FALSE with ERROR_INVALID_THREAD_ID otherwise.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Any thread. On the window's thread, calls its procedure at once; from another thread, queues the
// message for the window's thread and waits for its answer, meanwhile answering messages sent to
// the calling thread. 0 with ERROR_INVALID_WINDOW_HANDLE when there is no such window, and 0 when
// the window is destroyed (or its thread ends) before it answered.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Any thread. Asks the calling thread's loop to end: WM_QUIT with `exitCode` as wParam comes once
// the posted messages before it are retrieved.
void PostQuitMessage(int exitCode);

// The queue's thread. Waits for the next message for `window` (null: any, thread messages
// included) whose number is within [filterMin, filterMax] (both 0: any) and removes it. Returns 0
// for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE for a `window` that is not one of this thread's
// windows, otherwise nonzero. Messages sent to this thread are answered while it waits.
BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);

// The queue's thread. As GetMessageA without waiting: FALSE when no such message waits. PM_REMOVE
// removes it; PM_NOREMOVE leaves it (a due timer stays due).
BOOL PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);

// Any thread. There is no keyboard: returns FALSE and does nothing.
BOOL TranslateMessage(const MSG* message);

// The queue's thread. Calls the procedure of the message's window (for a WM_TIMER carrying a timer
// procedure in lParam: that procedure, when one of the thread's live timers has it) and returns its
// answer. 0 for a thread message, a window that no longer exists or one of another thread. Data a broadcast points lParam at stays valid
// until this returns.
LRESULT DispatchMessageA(const MSG* message);

// Any thread. Waits until one of `handles` (events) is signalled or a message waits in the calling
// thread's queue, at most `milliseconds`: WAIT_OBJECT_0 + i for event i (an auto-reset event is
// cleared by this wait), WAIT_OBJECT_0 + count for a message, WAIT_TIMEOUT. WAIT_FAILED with
// ERROR_INVALID_PARAMETER for waitAll (not supported) or more than 64 handles, ERROR_INVALID_HANDLE
// for a handle that is not an event.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

// Any thread. The descriptor of the calling thread's queue (created now if need be): readable
// while a message waits for the thread or one of its timers is due, not readable once pumpMessages
// has drained them. Owned by the queue: poll it, never read or close it.
int messageQueueDescriptor();

// The queue's thread. Retrieves and dispatches every message that waits now, without waiting.
// Returns false when it retrieved WM_QUIT (its exit code in `*exitCode` when given; messages after
// it stay queued), true otherwise.
bool pumpMessages(int* exitCode = nullptr);
