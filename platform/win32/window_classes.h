#pragma once
// Window classes: the procedure and module a window is created from. One table per process, names
// compared without regard to letter case; the module handle is recorded, not used to tell classes
// apart.

#include "platform/win32/window_types.h"

// Any thread. Registers the class and returns its atom (never 0). 0 with the last error:
// ERROR_INVALID_PARAMETER for a missing record, name or procedure (or a wrong cbSize),
// ERROR_CLASS_ALREADY_EXISTS when a class of that name is registered.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);

// Any thread. Forgets the class (by name or atom). FALSE with ERROR_CLASS_DOES_NOT_EXIST, or
// ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
