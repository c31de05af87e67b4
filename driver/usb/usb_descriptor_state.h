#pragma once
// What the driver knows of the device's USB side: the descriptors it read at start, the
// configuration it selected and the pipes the bus opened for it. UsbControl writes the record;
// the streaming engine reads it (pipe list: endpoint address, interval, type and handle of each
// pipe) at passive level, serialised with UsbControl's operations by the device's control lock.

#include <cstddef>

#include "platform/usb/urb.h"
#include "platform/usb/usb_descriptors.h"

constexpr size_t kMaxPipes = 30;

struct UsbDescriptorState {
  USB_DEVICE_DESCRIPTOR device{};  // as read; zero before ReadDescriptors
  // The whole configuration set, configuration->wTotalLength bytes, validated when read. Null
  // before ReadDescriptors.
  USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
  // Null while no configuration is selected.
  USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
  // One copy per interface of the selected configuration, in interface number order; each block
  // is as long as its own Length says. An interface whose selection failed keeps a stub (its
  // number and alternate setting, no pipes); null only where a copy could not be allocated.
  USBD_INTERFACE_INFORMATION** interfaces = nullptr;
  ULONG interfaceCount = 0;
  // The pipes of the interfaces above in their order, the first kMaxPipes of them; each points
  // into its interface's copy and is rebuilt whenever a copy changes.
  const USBD_PIPE_INFORMATION* pipes[kMaxPipes] = {};
  ULONG pipeCount = 0;
};
