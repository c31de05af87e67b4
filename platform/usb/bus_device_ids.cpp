// The identifiers of the device on the port, as a USB hub reports them to Plug and Play.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"

namespace {

void append(std::u16string& list, const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  list.append(text, text + std::strlen(text));
  list.push_back(u'\0');
}

}  // namespace

// A single ID is one terminated string, a list of IDs ends with an empty one. The answer is a
// pool block the caller frees with ExFreePool.
NTSTATUS UsbBus::queryId(PIRP irp) {
  USB_DEVICE_DESCRIPTOR descriptor{};
  UsbPacketResult read;
  {
    std::lock_guard lock(controlLock_);
    read = control(USB_REQUEST_DEVICE_TO_HOST | USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_DEVICE,
                   USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof descriptor, &descriptor);
  }
  if (USBD_ERROR(read.status)) return ntStatusOfUsbd(read.status);
  if (read.length != sizeof descriptor) return STATUS_DEVICE_DATA_ERROR;

  const unsigned vendor = descriptor.idVendor;
  const unsigned product = descriptor.idProduct;
  std::u16string text;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      append(text, "USB\\VID_%04X&PID_%04X", vendor, product);
      break;
    case BusQueryHardwareIDs:
      append(text, "USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, descriptor.bcdDevice);
      append(text, "USB\\VID_%04X&PID_%04X", vendor, product);
      text.push_back(u'\0');
      break;
    case BusQueryCompatibleIDs:
      append(text, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", descriptor.bDeviceClass, descriptor.bDeviceSubClass,
             descriptor.bDeviceProtocol);
      append(text, "USB\\Class_%02X&SubClass_%02X", descriptor.bDeviceClass, descriptor.bDeviceSubClass);
      append(text, "USB\\Class_%02X", descriptor.bDeviceClass);
      text.push_back(u'\0');
      break;
    case BusQueryInstanceID:
      // The port's number: unique among the devices of this bus.
      text = std::u16string(u"1") + u'\0';
      break;
    default:
      return irp->IoStatus.Status;
  }
  const size_t bytes = text.size() * sizeof(WCHAR);
  auto* answer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, KiPoolTag("UsbI")));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(answer, text.data(), bytes);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
  return STATUS_SUCCESS;
}
