#pragma once
// Device broadcasts: what the kernel tells user-mode windows about devices and power. An interface
// arrives when a driver enables it and leaves when it is disabled or its device goes; the system
// announces a suspend once every device has agreed to it and a resume once every device is back.
// The Win32 layer subscribes and posts each broadcast to the queues of the windows that asked.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/guiddef.h"

enum class DeviceBroadcastKind : uint32_t {
  InterfaceArrival = 1,
  InterfaceRemoval = 2,
  Suspend = 3,
  Resume = 4,
};

struct DeviceBroadcast {
  DeviceBroadcastKind kind;
  GUID interfaceClass;       // interface broadcasts only
  std::string symbolicLink;  // interface broadcasts only: the link as KiListDeviceInterfaces gives it
};

using DeviceBroadcastListener = std::function<void(const DeviceBroadcast&)>;
using DeviceBroadcastSubscription = uint64_t;

// Passive level, any thread. `listener` receives every later broadcast on the thread that caused
// it, one broadcast at a time and in order. It must be quick and must not wait for Plug and Play or
// power work (post the broadcast to a queue instead). Returns the subscription (never 0).
DeviceBroadcastSubscription KiSubscribeDeviceBroadcasts(DeviceBroadcastListener listener);

// Passive level, any thread. Once this returns the listener is neither running nor called again
// (from inside the listener itself, only the call in progress still finishes). An unknown
// subscription is ignored.
void KiUnsubscribeDeviceBroadcasts(DeviceBroadcastSubscription subscription);

// Passive level. For the kernel's managers: hands `broadcast` to every listener.
void KiBroadcastDeviceChange(const DeviceBroadcast& broadcast);
