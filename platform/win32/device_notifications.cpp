/*
 * Keeps a table of window registrations and, while any registration or top-level window exists,
 * one subscription to the installed transport's broadcasts. The transport calls postBroadcast,
 * which turns interface broadcasts into WM_DEVICECHANGE messages for the matching registered
 * windows, and power broadcasts into WM_POWERBROADCAST messages for every top-level window.
 * Registering and unregistering change the table first and then call updateBroadcastListening,
 * which subscribes, unsubscribes or moves to a newly installed transport. Registrations of
 * destroyed windows move to a retired set, so their handles still unregister successfully.
 */
#include "platform/win32/device_notifications.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ipc/kernel_transport.h"
#include "platform/win32/win32_errors.h"
#include "platform/win32/window_internal.h"

namespace {

// One registration: the handle returned to the caller, the window to post to, and either every
// class (allClasses) or only the class copied from the filter.
struct Registration {
  uintptr_t handle;
  HWND window;
  bool allClasses;
  GUID interfaceClass;
};

// Broadcasts are posted while `mutex` is held, so that once a registration is gone nothing more is
// posted for it. Lock order: this, then the window table, then a queue.
struct Registrations {
  std::mutex mutex;
  std::vector<Registration> live;
  std::set<uintptr_t> retired;  // of destroyed windows: inert, still valid to unregister
  // Handles start here and grow by 8 with each registration and are never handed out twice, so a
  // removed or retired handle can never match a newer registration.
  uintptr_t nextHandle = 0x20000;
};

// A function-local static, built on first use from whichever thread gets here first.
Registrations& registrations() {
  static Registrations table;
  return table;
}

// Held across subscribe and unsubscribe, never by the listener, which the transport may be waiting
// for inside unsubscribeBroadcasts.
struct Listening {
  std::mutex mutex;
  std::shared_ptr<KernelTransport> transport;
  DeviceBroadcastSubscription subscription = 0;
};

Listening& listening() {
  static Listening state;
  return state;
}

// Each window gets its own copy: one procedure cannot spoil what another reads.
std::shared_ptr<void> interfaceBroadcastRecord(const DeviceBroadcast& broadcast) {
  // The allocation is at least the whole struct even when the name is short, while dbcc_size
  // counts only the bytes in use. For example, a 40-character link gives 28 + 40 + 1 = 69 bytes
  // for both; an empty link allocates 32 bytes but reports a dbcc_size of 29.
  const size_t size = std::max(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + broadcast.symbolicLink.size() + 1,
                               sizeof(DEV_BROADCAST_DEVICEINTERFACE_A));
  // The trailing () zero-fills the bytes, so the reserved field and any padding past the name read
  // as zero.
  std::shared_ptr<unsigned char[]> bytes(new unsigned char[size]());
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.get());
  record->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) +
                                         broadcast.symbolicLink.size() + 1);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_classguid = broadcast.interfaceClass;
  std::memcpy(record->dbcc_name, broadcast.symbolicLink.c_str(), broadcast.symbolicLink.size() + 1);
  // The aliasing constructor: the returned pointer addresses the record but shares ownership of
  // the whole byte array, so holding it keeps the array alive.
  return std::shared_ptr<void>(bytes, record);
}

void postInterfaceBroadcast(const DeviceBroadcast& broadcast, WPARAM event) {
  Registrations& table = registrations();
  std::lock_guard lock(table.mutex);
  std::vector<HWND> reached;
  for (const Registration& registration : table.live) {
    if (!registration.allClasses && !(registration.interfaceClass == broadcast.interfaceClass)) continue;
    // Two registrations of one window for one broadcast still make one message.
    if (std::find(reached.begin(), reached.end(), registration.window) != reached.end()) continue;
    reached.push_back(registration.window);
    std::shared_ptr<void> record = interfaceBroadcastRecord(broadcast);
    // The record goes as lParam and is also handed to the queue as the message's owner, which
    // keeps the bytes alive for as long as the queue holds the message.
    postToWindow(registration.window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record.get()), record);
  }
}

void postPowerBroadcast(std::initializer_list<WPARAM> events) {
  // Reaches every top-level window, registered or not. The registrations mutex is not taken here.
  for (const std::shared_ptr<WindowRecord>& window : topLevelWindows()) {
    for (WPARAM event : events) postToWindow(window->handle, WM_POWERBROADCAST, event, 0, nullptr);
  }
}

void postBroadcast(const DeviceBroadcast& broadcast) {
  switch (broadcast.kind) {
    case DeviceBroadcastKind::InterfaceArrival:
      postInterfaceBroadcast(broadcast, DBT_DEVICEARRIVAL);
      break;
    case DeviceBroadcastKind::InterfaceRemoval:
      postInterfaceBroadcast(broadcast, DBT_DEVICEREMOVECOMPLETE);
      break;
    case DeviceBroadcastKind::Suspend:
      postPowerBroadcast({PBT_APMSUSPEND});
      break;
    case DeviceBroadcastKind::Resume:
      // Programs that wait for the user's resume (PBT_APMRESUMESUSPEND) hear it as well as those
      // that wait for any resume.
      postPowerBroadcast({PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND});
      break;
  }
}

bool anyRegistration() {
  Registrations& table = registrations();
  std::lock_guard lock(table.mutex);
  return !table.live.empty();
}

}  // namespace

void updateBroadcastListening() {
  Listening& state = listening();
  // Held for the whole decision, so two concurrent updates cannot both subscribe. anyRegistration
  // then takes the registrations mutex inside it, which gives the order: this lock first, then the
  // registrations.
  std::lock_guard lock(state.mutex);
  const bool needed = anyRegistration() || !topLevelWindows().empty();
  std::shared_ptr<KernelTransport> transport = needed ? currentKernelTransport() : nullptr;
  // Returns early in two cases: already subscribed on the current transport, or not needed and not
  // subscribed.
  if (state.transport == transport && (state.subscription != 0 || transport == nullptr)) return;
  // Not listening yet, no longer needed, or a new transport was installed since.
  if (state.subscription != 0) state.transport->unsubscribeBroadcasts(state.subscription);
  state.transport = nullptr;
  state.subscription = 0;
  if (transport == nullptr) return;
  const DeviceBroadcastSubscription subscription = transport->subscribeBroadcasts(postBroadcast);
  // Zero means the subscription failed. The state stays cleared, so the next update tries again.
  if (subscription == 0) return;
  state.transport = std::move(transport);
  state.subscription = subscription;
}

void forgetDeviceNotificationsOf(HWND window) {
  Registrations& table = registrations();
  std::lock_guard lock(table.mutex);
  // Registrations leave `live` here, so postInterfaceBroadcast no longer reaches the window. Their
  // handles stay valid for UnregisterDeviceNotification through `retired`.
  std::erase_if(table.live, [&](const Registration& registration) {
    if (registration.window != window) return false;
    table.retired.insert(registration.handle);
    return true;
  });
}

// The checks run in order: recipient kind, window, header size, device type, full filter size,
// transport. The first one that fails sets the error.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HWND window = static_cast<HWND>(recipient);
  if (findWindow(window) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (header == nullptr || header->dbch_size < sizeof(DEV_BROADCAST_HDR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The size must reach at least dbcc_name (28 bytes) so that the class GUID lies within it; a
  // bare 12-byte header fails here.
  if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (currentKernelTransport() == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  const auto* interfaceFilter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
  uintptr_t handle;
  {
    Registrations& table = registrations();
    std::lock_guard lock(table.mutex);
    // The handle is taken and the entry added under one lock, so concurrent registrations never
    // share a handle.
    handle = table.nextHandle;
    table.nextHandle += 8;
    table.live.push_back({handle, window, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0,
                          interfaceFilter->dbcc_classguid});
  }
  // The window may have been destroyed meanwhile on its own thread.
  if (findWindow(window) == nullptr) forgetDeviceNotificationsOf(window);
  // Called after the table has changed, so the first registration starts listening. If subscribing
  // fails, the handle is still returned.
  updateBroadcastListening();
  return reinterpret_cast<HDEVNOTIFY>(handle);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  const auto wanted = reinterpret_cast<uintptr_t>(handle);
  bool known;
  {
    Registrations& table = registrations();
    std::lock_guard lock(table.mutex);
    const size_t removed = std::erase_if(table.live, [&](const Registration& registration) {
      return registration.handle == wanted;
    });
    // Short-circuits: the retired set is searched only when no live registration had this handle.
    known = removed > 0 || table.retired.erase(wanted) > 0;
  }
  if (!known) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Stops listening once this was the last registration and no top-level window is left.
  updateBroadcastListening();
  return 1;
}
