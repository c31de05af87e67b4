#pragma once
// Windows: a handle, a procedure and the thread that created it. Every window belongs to the
// message queue of its creating thread (created with it); its procedure runs only on that thread,
// from DispatchMessageA, SendMessageA or the calls that create and destroy it. Windows have no
// pixels here: position, size, style and title are kept for the program's own use and searches.

#include "platform/win32/window_types.h"

// Any thread; the window then belongs to it. Sends WM_NCCREATE and WM_CREATE (lParam: the
// CREATESTRUCTA) before it returns; parent HWND_MESSAGE makes a message-only window, another
// window a child, none a top-level window. Null with the last error: ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_WINDOW_HANDLE for a parent that is no window, or 0 when the procedure refused
// WM_NCCREATE (FALSE) or WM_CREATE (-1); a refused window is destroyed again.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);

// The window's own thread. Destroys its children first, then sends WM_DESTROY and WM_NCDESTROY;
// afterwards the handle is invalid, its timers are gone and nothing more is delivered to it (posted
// messages still waiting for it are dropped). FALSE with ERROR_INVALID_WINDOW_HANDLE, or
// ERROR_ACCESS_DENIED on another thread.
BOOL DestroyWindow(HWND window);

// The window's thread, from its procedure. The default answer: TRUE for WM_NCCREATE,
// WM_DEVICECHANGE and WM_POWERBROADCAST; WM_CLOSE destroys the window; 0 for everything else.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The window's thread. Calls `procedure` as the window's procedure would be called.
LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Any thread. GWLP_USERDATA (0 until set), GWLP_WNDPROC (setting it subclasses the window) and
// GWLP_HINSTANCE (read only). Set returns the previous value. 0 with ERROR_INVALID_WINDOW_HANDLE
// or ERROR_INVALID_INDEX.
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);

// Any thread. Whether `window` names a window that exists (is not yet destroyed).
BOOL IsWindow(HWND window);

// Any thread. The next window after `after` (null: the first), in creation order, among the
// top-level windows of this process (parent null), the message-only ones (HWND_MESSAGE) or the
// children of `parent`, whose class and title match where given (classes without regard to letter
// case). Null with ERROR_FILE_NOT_FOUND when none is left. Windows of other processes are not seen.
HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName);

// Any thread. There is no screen to bring a window forward on: TRUE for any window,
// FALSE with ERROR_INVALID_WINDOW_HANDLE otherwise.
BOOL SetForegroundWindow(HWND window);
