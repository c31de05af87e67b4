#pragma once
// Device notifications for windows. The kernel's device broadcasts are posted (not sent) to the
// queues of the windows concerned:
//   interface arrival / removal -> WM_DEVICECHANGE, DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE,
//     lParam a DEV_BROADCAST_DEVICEINTERFACE_A of the interface, to every window registered for
//     its class (or for all classes);
//   suspend -> WM_POWERBROADCAST PBT_APMSUSPEND, and resume -> PBT_APMRESUMEAUTOMATIC followed by
//     PBT_APMRESUMESUSPEND (a resume here is always one the user asked for), to every top-level
//     window of the process, registered or not.
// The broadcast record lParam points to belongs to the queue: it stays valid while the message
// waits and until DispatchMessageA of it returns (or, for a message retrieved and not dispatched,
// until the thread retrieves its next message). The process listens through the installed
// transport while a registration or a top-level window exists.

#include "platform/win32/window_types.h"

using HDEVNOTIFY = PVOID;

// WM_DEVICECHANGE wParam.
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_QUERYCHANGECONFIG = 0x0017;
constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;
constexpr WPARAM DBT_CONFIGCHANGECANCELED = 0x0019;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;
constexpr WPARAM DBT_USERDEFINED = 0xFFFF;

// dbch_devicetype.
constexpr DWORD DBT_DEVTYP_OEM = 0x00000000;
constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;
constexpr DWORD DBT_DEVTYP_PORT = 0x00000003;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

// WM_POWERBROADCAST wParam.
constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0000;
constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMRESUMECRITICAL = 0x0006;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 0x000A;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;

// RegisterDeviceNotificationA flags.
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

// As a filter: size 32, the class to hear about, name empty. As a broadcast: dbcc_size counts the
// name with its terminating zero, and dbcc_name is the interface's symbolic link.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28);

// Any thread. Registers `recipient` (a window: DEVICE_NOTIFY_WINDOW_HANDLE) for the interface
// broadcasts of the filter's class, or of every class with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES.
// Broadcasts stop when the window is destroyed; the handle stays valid for
// UnregisterDeviceNotification. Null with the last error: ERROR_INVALID_WINDOW_HANDLE,
// ERROR_NOT_SUPPORTED for a service recipient or a filter of another device type,
// ERROR_INVALID_PARAMETER for a missing or short filter, ERROR_NOT_READY without a transport.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);

// Any thread. Once this returns no further broadcast for the registration is posted (ones already
// queued stay). FALSE with ERROR_INVALID_HANDLE for a handle that is not a registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);
