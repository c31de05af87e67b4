#pragma once
// Window and thread timers on the real clock. A timer's WM_TIMER is not queued: it is made when the
// queue's thread retrieves messages and the timer is due, after every posted message, so a busy or
// slow thread sees one WM_TIMER for many missed periods. The next period starts when the WM_TIMER
// is removed.

#include "platform/win32/window_types.h"

// The window's thread (any thread for a null window). Starts, or restarts with the new period and
// procedure, the timer `timerId` of `window`, due every `elapseMs` (clamped to USER_TIMER_MINIMUM ..
// USER_TIMER_MAXIMUM). With a null window the timer belongs to the calling thread, a fresh
// identifier is chosen (unless `timerId` names one of its timers) and WM_TIMER comes with a null
// window. `procedure` (may be null) is what DispatchMessageA calls instead of the window's
// procedure. Returns the identifier (for a window: `timerId`, or 1 when that is 0); 0 with
// ERROR_INVALID_WINDOW_HANDLE, or ERROR_WINDOW_OF_OTHER_THREAD for another thread's window.
UINT_PTR SetTimer(HWND window, UINT_PTR timerId, UINT elapseMs, TIMERPROC procedure);

// The timer's thread. Stops the timer; no WM_TIMER of it is retrieved afterwards. FALSE with
// ERROR_INVALID_PARAMETER when the calling thread has no such timer.
BOOL KillTimer(HWND window, UINT_PTR timerId);
