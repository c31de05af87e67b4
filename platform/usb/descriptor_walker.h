#pragma once
// One bounded walk over a configuration descriptor set. Descriptor sets come from the device and
// are outside input: every parser of the USB stand-in reads them through this walker, which never
// reads past the bytes it was given, always advances, and reports a malformed set instead of
// guessing at it.

#include <cstddef>

#include "platform/base/ntstatus.h"
#include "platform/usb/usb_descriptors.h"

class UsbDescriptorWalker {
 public:
  // `data` holds `length` readable bytes; the walk covers exactly those.
  UsbDescriptorWalker(const void* data, size_t length);

  // The next descriptor, whole and inside the bytes. Null at the end, and at the first descriptor
  // whose bLength is below 2 or runs past the end; malformed() then tells the two apart.
  const USB_COMMON_DESCRIPTOR* next();
  bool malformed() const { return malformed_; }

 private:
  const UCHAR* data_;
  size_t length_;
  size_t offset_ = 0;
  bool malformed_ = false;
};

// Any level. Checks a configuration descriptor set in a buffer of `bufferLength` bytes before
// anything else reads it: a configuration header (type 2, bLength ≥ 9) whose wTotalLength covers
// the header and lies within the buffer; descriptors that tile wTotalLength exactly, each at least
// 2 bytes; no second configuration header; interface descriptors of at least 9 and endpoint
// descriptors of at least 7 bytes; every endpoint after an interface, none for endpoint 0; and for
// each interface exactly bNumEndpoints endpoint descriptors before the next interface. Returns
// STATUS_SUCCESS or STATUS_DEVICE_DATA_ERROR.
NTSTATUS validateConfigurationDescriptor(const void* data, size_t bufferLength);

// The descriptor as an interface or endpoint descriptor when it is one (type and size checked),
// else null.
const USB_INTERFACE_DESCRIPTOR* asInterfaceDescriptor(const USB_COMMON_DESCRIPTOR* descriptor);
const USB_ENDPOINT_DESCRIPTOR* asEndpointDescriptor(const USB_COMMON_DESCRIPTOR* descriptor);
