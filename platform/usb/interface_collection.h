#pragma once
// What selecting a configuration needs around the USBD routines: the function driver's side
// (which interfaces to name, the flat pipe list it keeps) and the bus driver's side (filling the
// interface blocks of a select-configuration or select-interface request from the descriptors).
// `config` is always a whole set as read from the device (at least wTotalLength bytes).

#include <cstddef>

#include "platform/base/ntstatus.h"
#include "platform/usb/urb.h"

// Passive level; function driver. For interface numbers 0, 1, 2, … takes the first descriptor with
// alternate setting 0 until bNumInterfaces are found, and writes them to `list` followed by the
// null terminator; *count receives how many. STATUS_DEVICE_DATA_ERROR for a malformed set;
// STATUS_INSUFFICIENT_RESOURCES when bNumInterfaces is 0, when fewer interfaces exist, or when
// `capacity` entries cannot hold them and the terminator.
NTSTATUS collectDefaultInterfaces(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list,
                                  size_t capacity, size_t* count);

// Any level; function driver. Appends the pipes of `info` to `pipes` (which holds `count`) while it
// holds fewer than `capacity`, and returns the new count. Only pipes inside the block's own Length
// are taken, whatever NumberOfPipes says.
size_t appendPipes(const USBD_INTERFACE_INFORMATION* info, const USBD_PIPE_INFORMATION** pipes, size_t count,
                   size_t capacity);

// Any level; bus driver. The interface blocks of a select-configuration request in order: the
// first when `previous` is null, else the one after `previous`. Null after the last, and when a
// block's Length is below the fixed part or runs past Hdr.Length.
USBD_INTERFACE_INFORMATION* nextConfigurationInterface(URB* urb, USBD_INTERFACE_INFORMATION* previous);

// Any level; bus driver. Fills `info` for its (InterfaceNumber, AlternateSetting) from `config`:
// Class, SubClass, Protocol, NumberOfPipes and each pipe's packet size, address, interval and type.
// MaximumTransferSize and PipeFlags stay as the caller set them; PipeHandle and InterfaceHandle are
// the bus driver's to assign. STATUS_INVALID_PARAMETER when the set has no such interface,
// STATUS_BUFFER_TOO_SMALL when info->Length cannot hold its pipes, STATUS_DEVICE_DATA_ERROR when the
// set is malformed.
NTSTATUS fillInterfaceInformation(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_INFORMATION* info);

// Any level; bus driver. fillInterfaceInformation for every block of a select-configuration
// request; the first failure is returned. STATUS_INVALID_PARAMETER for a request without blocks or
// whose blocks do not tile Hdr.Length.
NTSTATUS fillConfigurationInterfaces(URB* urb);
