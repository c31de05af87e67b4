#pragma once
// The hidden window that learns of the USB audio driver's interface going away and asks the host
// to reset. It lives from a successful init to the driver object's destruction, on the thread
// that called init: its messages come through the host's own message loop.

#include "platform/win32/window_types.h"

// The thread that calls init. Registers the class "ZELASIODeviceListener" (when it is not yet),
// creates the window with its 500 ms timer and registers it for the driver's interface class.
// Without the class (registration refused) the driver has no removal notices; init goes on.
void createDeviceListener();
// The window's thread. Kills the timer and destroys the window.
void destroyDeviceListener();

// The window procedure, open for tests.
LRESULT deviceListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
