#pragma once
// The one way the driver talks to the USB stack: a URB submitted to the next lower device and
// waited for. Passive level (the wait); never from a completion routine.

#include "platform/base/ntstatus.h"
#include "platform/kernel/io.h"
#include "platform/usb/urb.h"

// Builds IOCTL_INTERNAL_USB_SUBMIT_URB for `lowerDevice` with the URB in the next stack location's
// Argument1, calls the lower driver and waits without time-out if it pends. Returns the request's
// final status; the URB carries the USB stack's own status in its header.
// STATUS_INSUFFICIENT_RESOURCES when the request cannot be built.
NTSTATUS SubmitUrb(PDEVICE_OBJECT lowerDevice, URB* urb);

// Reads descriptor (`type`, `index`, language 0) of exactly `length` bytes (at least 2), with up to
// three attempts: one counts only if the submit succeeded, returned `length` bytes and byte 1 is
// `type`. On success *buffer is a new pool block (kUsbDescriptorTag) of `length` bytes for the
// caller to free; otherwise *buffer is null and the status is STATUS_DEVICE_DATA_ERROR (or
// STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER for a length below 2).
NTSTATUS GetDescriptor(PDEVICE_OBJECT lowerDevice, UCHAR type, UCHAR index, USHORT length, UCHAR** buffer);
