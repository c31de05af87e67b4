#pragma once
// The driver's two kinds of device share one dispatch table; the first word of each extension
// says which one a request reached.

#include <cstdint>

#include "platform/kernel/io.h"

enum class DeviceKind : uint32_t {
  Function = 0,  // FdoExtension: the USB device's function device
  Child = 1,     // ChildExtension: the device the audio adapter loads on
};

inline DeviceKind DeviceKindOf(PDEVICE_OBJECT device) { return *static_cast<const DeviceKind*>(device->DeviceExtension); }
