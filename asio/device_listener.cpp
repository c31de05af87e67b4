/*
 * Keeps one hidden window per process that hears device-interface broadcasts and asks the host to
 * reset when the USB audio interface is removed. createDeviceListener fills the single Listener
 * record, deviceListenerProcedure handles the window's messages, and destroyDeviceListener empties
 * the record. The procedure reaches the driver object and its callbacks only through the process
 * state, so it does nothing when no object or no host is registered.
 */
#include "asio/device_listener.h"

#include "asio/asio_driver.h"
#include "asio/process_state.h"
#include "formats/interface_ids.h"
#include "platform/win32/device_notifications.h"
#include "platform/win32/libraries.h"
#include "platform/win32/timers.h"
#include "platform/win32/win32_errors.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"

namespace {

constexpr char kClassName[] = "ZELASIODeviceListener";
constexpr UINT_PTR kTimerId = 4711;
constexpr UINT kTimerPeriodMs = 500;

// Null handles and a zero timer mean no listener, or a part that could not be made.
struct Listener {
  HWND window = nullptr;
  UINT_PTR timer = 0;
  HDEVNOTIFY notification = nullptr;
};

Listener listener;

}  // namespace

LRESULT deviceListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    // Only an interface broadcast carries a class to compare; other records are shorter.
    if (broadcast == nullptr || broadcast->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        broadcast->dbcc_classguid != GUID_PELLOX_USBAUDIO_INTERFACE) {
      return 0;
    }
    // Arrivals and other events of the same class fall through without action.
    if (wParam == DBT_DEVICEREMOVECOMPLETE) {
      AsioDirectSound* object = asioProcess().driverObject.load();
      ASIOCallbacks* host = object != nullptr ? object->callbacks.load() : nullptr;
      // The host is asked to reset only once buffers exist; before that it has no stream to
      // rebuild.
      if (object != nullptr && object->buffersCreated && host != nullptr && host->asioMessage != nullptr) {
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
      }
    }
  }
  // Every message ends here, handled ones included, so the system's default handling still runs.
  return DefWindowProcA(window, message, wParam, lParam);
}

void createDeviceListener() {
  // A second call while the window exists changes nothing.
  if (listener.window != nullptr) return;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = deviceListenerProcedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kClassName;
  if (RegisterClassA(&windowClass) == 0) {
    const DWORD error = GetLastError();
    // A class left registered earlier in the process is reused. An error of 0 is also taken as no
    // failure.
    if (error != 0 && error != ERROR_CLASS_ALREADY_EXISTS) return;
  }
  listener.window =
      CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  // A failed SetTimer returns 0, and destroyDeviceListener then skips KillTimer.
  if (listener.window != nullptr) listener.timer = SetTimer(listener.window, kTimerId, kTimerPeriodMs, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_PELLOX_USBAUDIO_INTERFACE;
  // The notification is registered only for a window that exists, since it is sent to that window.
  if (listener.window != nullptr) {
    listener.notification = RegisterDeviceNotificationA(listener.window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
}

void destroyDeviceListener() {
  if (listener.window == nullptr) return;
  if (listener.timer != 0) KillTimer(listener.window, kTimerId);
  DestroyWindow(listener.window);
  // Resetting the record lets a later createDeviceListener build the window again.
  listener = {};
}
