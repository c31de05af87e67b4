/*
 * Walks a configuration descriptor set without leaving a given byte range, and validates one. The
 * walker moves forward by each descriptor's bLength only after checking that it fits. After the
 * first bad descriptor it stays stopped, and the malformed flag separates that from a clean end.
 * The two casting helpers check type and minimum size, so a caller reads fields only inside bytes
 * the walker has vouched for. Validation checks the header, then walks wTotalLength bytes, keeping
 * the current interface and a count of the endpoints seen under it.
 */
#include "platform/usb/descriptor_walker.h"

// With null data the length is 0, so the first next() reports a clean end rather than a malformed
// set.
UsbDescriptorWalker::UsbDescriptorWalker(const void* data, size_t length)
    : data_(static_cast<const UCHAR*>(data)), length_(data ? length : 0) {}

const USB_COMMON_DESCRIPTOR* UsbDescriptorWalker::next() {
  // The malformed flag sticks, so once a bad descriptor has been met, later calls keep returning
  // null.
  if (malformed_ || offset_ == length_) return nullptr;
  const size_t left = length_ - offset_;
  // The first check makes sure bLength and bDescriptorType can be read. The minimum of 2 means the
  // walk always advances, and the upper bound keeps the descriptor inside the buffer. For example,
  // with 5 bytes left and bLength 7, the set is malformed.
  if (left < sizeof(USB_COMMON_DESCRIPTOR) || data_[offset_] < sizeof(USB_COMMON_DESCRIPTOR) ||
      data_[offset_] > left) {
    malformed_ = true;
    return nullptr;
  }
  auto* descriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(data_ + offset_);
  // Because bLength is at most left, offset_ never passes length_.
  offset_ += descriptor->bLength;
  return descriptor;
}

const USB_INTERFACE_DESCRIPTOR* asInterfaceDescriptor(const USB_COMMON_DESCRIPTOR* descriptor) {
  if (!descriptor || descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
      descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
    return nullptr;
  return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
}

const USB_ENDPOINT_DESCRIPTOR* asEndpointDescriptor(const USB_COMMON_DESCRIPTOR* descriptor) {
  if (!descriptor || descriptor->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE ||
      descriptor->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR))
    return nullptr;
  return reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
}

NTSTATUS validateConfigurationDescriptor(const void* data, size_t bufferLength) {
  if (!data || bufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
  auto* config = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(data);
  // wTotalLength must be at least bLength so the header lies inside the walk, and at most
  // bufferLength so the walk stays inside the buffer.
  if (config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config->wTotalLength < config->bLength ||
      config->wTotalLength > bufferLength)
    return STATUS_DEVICE_DATA_ERROR;

  UsbDescriptorWalker walker(data, config->wTotalLength);
  // This call cannot fail: bLength is between 9 and wTotalLength.
  walker.next();  // the header, checked above
  const USB_INTERFACE_DESCRIPTOR* current = nullptr;
  unsigned endpointsSeen = 0;
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    switch (descriptor->bDescriptorType) {
      case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return STATUS_DEVICE_DATA_ERROR;
      case USB_INTERFACE_DESCRIPTOR_TYPE: {
        auto* next = asInterfaceDescriptor(descriptor);
        // A new interface closes the previous one, which must have had exactly bNumEndpoints
        // endpoints.
        if (!next || (current && endpointsSeen != current->bNumEndpoints)) return STATUS_DEVICE_DATA_ERROR;
        current = next;
        endpointsSeen = 0;
        break;
      }
      case USB_ENDPOINT_DESCRIPTOR_TYPE: {
        auto* endpoint = asEndpointDescriptor(descriptor);
        // Short-circuiting means the count goes up only once both the endpoint and the interface
        // are known. Endpoints before any interface, beyond the declared number, or for endpoint 0
        // are rejected.
        if (!endpoint || !current || ++endpointsSeen > current->bNumEndpoints ||
            (endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK) == 0)
          return STATUS_DEVICE_DATA_ERROR;
        break;
      }
      // Other types, such as class-specific descriptors, are skipped unchecked.
      default:
        break;
    }
  }
  // The last interface has no following interface to close it, so its endpoint count is checked
  // here. malformed() catches a set that stopped on a bad length.
  if (walker.malformed() || (current && endpointsSeen != current->bNumEndpoints)) return STATUS_DEVICE_DATA_ERROR;
  return STATUS_SUCCESS;
}
