#pragma once
// Follows the USB audio device's arrival and removal, and the system's resume, through a hidden
// window that receives the device-change and power broadcasts. Each relevant broadcast rescans
// the driver's interfaces (PanelDevice::deviceList) and reports a device event to the receiver.
//
// The window, its queue and every report live on JUCE's message thread: the queue's descriptor
// is watched by JUCE's event loop, which pumps the queue whenever it is readable.

#include "devaccess/device_list.h"
#include "panel/device/device_events.h"
#include "platform/win32/window_types.h"

class DeviceEventReceiver {
 public:
  virtual ~DeviceEventReceiver() = default;
  // `list` is PanelDevice::deviceList at the time of the report (it may be dropped right after,
  // when no device is present).
  virtual void deviceCallback(DeviceList* list, ZEL_CallbackEvent event) = 0;
};

constexpr const char* kDeviceListenerClassName = "ZELDeviceListener";

// Message thread, once: registers the window class (a class already registered is fine; any
// other failure leaves the listener stopped and reports nothing), creates the hidden window,
// registers it for the USB driver's interface broadcasts and reports the first scan (Init, or
// Attached when a device is present).
void startDeviceListener(DeviceEventReceiver& receiver);
// Message thread. Destroys the window and stops watching the queue; nothing more is reported.
void stopDeviceListener();
// The hidden window, or null while the listener is stopped.
HWND deviceListenerWindow();

// Rescans when no device is known and reports `event` (see the window procedure).
void scanAndReport(ZEL_CallbackEvent event);
// The window procedure.
LRESULT deviceListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
