/*
 * Watches for the USB audio interface to arrive or leave and reports each change to one
 * DeviceEventReceiver. startDeviceListener registers a hidden window class, creates its window and
 * asks for device-interface notifications of the driver's class. It also registers the message
 * queue's descriptor with the framework's Linux event loop, so pumpMessages() delivers window
 * messages to deviceListenerProcedure on the message thread. Relevant messages go through
 * scanAndReport, which reuses or rebuilds the shared PanelDevice::deviceList and calls the
 * receiver. stopDeviceListener clears the file-scope state.
 */
#include "panel/device/device_listener.h"

#include <juce_events/juce_events.h>

#include <memory>

#include "formats/interface_ids.h"
#include "panel/device/panel_device.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/device_notifications.h"
#include "platform/win32/libraries.h"
#include "platform/win32/messages.h"
#include "platform/win32/win32_errors.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"

namespace {

// There is one listener per process: startDeviceListener returns at once while a window exists.
HWND listenerWindow = nullptr;
DeviceEventReceiver* listenerReceiver = nullptr;
int watchedDescriptor = -1;

void watchQueue() {
  watchedDescriptor = messageQueueDescriptor();
  juce::LinuxEventLoop::registerFdCallback(watchedDescriptor, [](int) { pumpMessages(); });
}

// After stopDeviceListener the receiver is null and events are dropped.
void report(DeviceList* list, ZEL_CallbackEvent event) {
  if (listenerReceiver != nullptr) listenerReceiver->deviceCallback(list, event);
}

// Whether a WM_DEVICECHANGE is about an interface of the USB driver's class.
bool isOurInterfaceBroadcast(LPARAM lParam) {
  // A broadcast without a structure, or with a header too short for an interface record, is
  // rejected before its class GUID is read.
  if (lParam == 0) return false;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    return false;
  }
  const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
  return broadcast->dbcc_classguid == GUID_PELLOX_USBAUDIO_INTERFACE;
}

// Arrival and removal are handled before this is called. Any code not listed here gets no trace
// line.
const char* traceLineOf(WPARAM change) {
  switch (change) {
    case DBT_QUERYCHANGECONFIG: return "DBT_QUERYCHANGECONFIG\n";
    case DBT_CONFIGCHANGED: return "DBT_CONFIGCHANGED\n";
    case DBT_CONFIGCHANGECANCELED: return "DBT_CONFIGCHANGECANCELED\n";
    case DBT_DEVICEQUERYREMOVEFAILED: return "DBT_DEVICEQUERYREMOVEFAILED\n";
    case DBT_DEVICEREMOVEPENDING: return "DBT_DEVICEREMOVEPENDING\n";
    case DBT_DEVICETYPESPECIFIC: return "DBT_DEVICETYPESPECIFIC\n";
    case DBT_USERDEFINED: return "DBT_USERDEFINED\n";
    default: return nullptr;
  }
}

}  // namespace

HWND deviceListenerWindow() { return listenerWindow; }

// Discovery runs only when the list is empty, so an existing list is reused. When no device is
// found, the receiver still gets the event with the empty list, and the list is then destroyed so
// the next call starts fresh. For example, an arrival on an empty list that finds one device
// selects it and reports DeviceAttached.
void scanAndReport(ZEL_CallbackEvent event) {
  using PanelDevice::deviceList;
  if (!deviceList) deviceList = std::make_unique<DeviceList>();
  if (deviceList->count() == 0) deviceList->ensureDiscovered();
  if (deviceList->count() == 0) {
    // The event goes out unchanged: an arrival that found no usable device is still an arrival.
    report(deviceList.get(), event);
    if (event == ZEL_CallbackEvent_DeviceDetached && deviceList) deviceList->closeAll();
    // The list is reset after reporting, so the receiver can still use it during its callback.
    deviceList.reset();
    return;
  }
  // The first device found is the one reported.
  deviceList->select(0);
  switch (event) {
    // The start-up scan reaches the receiver as an arrival.
    case ZEL_CallbackEvent_Init:
      report(deviceList.get(), ZEL_CallbackEvent_DeviceAttached);
      break;
    case ZEL_CallbackEvent_DeviceDetached:
      // Whichever device left, every handle is closed; the empty list is kept, so the next
      // broadcast discovers again.
      report(deviceList.get(), event);
      if (deviceList) deviceList->closeAll();
      break;
    default:
      report(deviceList.get(), event);
      break;
  }
}

LRESULT deviceListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // On resume from suspend, the device is scanned again. Other power messages fall through to the
  // default procedure.
  if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND) {
    scanAndReport(ZEL_CallbackEventkIOMessageSystemHasPoweredOn);
  } else if (message == WM_DEVICECHANGE) {
    // Interface broadcasts of another class return 0 without reaching DefWindowProcA.
    if (!isOurInterfaceBroadcast(lParam)) return 0;
    if (wParam == DBT_DEVICEARRIVAL) {
      scanAndReport(ZEL_CallbackEvent_DeviceAttached);
    } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
      scanAndReport(ZEL_CallbackEvent_DeviceDetached);
    } else if (const char* line = traceLineOf(wParam)) {
      OutputDebugStringA(line);
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void startDeviceListener(DeviceEventReceiver& receiver) {
  if (listenerWindow != nullptr) return;
  listenerReceiver = &receiver;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = deviceListenerProcedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kDeviceListenerClassName;
  // A class left registered by an earlier start is accepted.
  if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  listenerWindow = CreateWindowExA(0, kDeviceListenerClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
  if (listenerWindow != nullptr) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_PELLOX_USBAUDIO_INTERFACE;
    // The result is not checked; isOurInterfaceBroadcast tests the class again on every message
    // anyway.
    RegisterDeviceNotificationA(listenerWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    watchQueue();
  }
  // This runs even when the window could not be made, so the receiver learns the device state at
  // start.
  scanAndReport(ZEL_CallbackEvent_Init);
}

// The descriptor is unregistered before the window goes. deviceList and the window class stay, and
// a later start reuses them.
void stopDeviceListener() {
  if (watchedDescriptor >= 0) {
    juce::LinuxEventLoop::unregisterFdCallback(watchedDescriptor);
    watchedDescriptor = -1;
  }
  if (listenerWindow != nullptr) {
    DestroyWindow(listenerWindow);
    listenerWindow = nullptr;
  }
  listenerReceiver = nullptr;
}
