#pragma once
// The child device's extension: the device the function device enumerates for the audio adapter.
// It lives from the function device's first start until the function device is removed.

#include "driver/pnp/device_kind.h"
#include "driver/pnp/fdo_extension.h"

constexpr ULONG kChildInstance = 1;

struct ChildExtension {
  DeviceKind kind;         // DeviceKind::Child
  ULONG instance;          // kChildInstance
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT parent;   // the function device
};

inline ChildExtension& ChildExtensionOf(PDEVICE_OBJECT device) {
  return *static_cast<ChildExtension*>(device->DeviceExtension);
}
inline FdoExtension& ParentOf(const ChildExtension& child) { return FdoExtensionOf(child.parent); }
