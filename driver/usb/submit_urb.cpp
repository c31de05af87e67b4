/*
 * Sends URBs to the lower driver and waits for them, and reads descriptors on top of that.
 * SubmitUrb ties the request to an event and a status block on its own stack frame, so it returns
 * only once the request has completed. GetDescriptor owns a single buffer across up to three read
 * attempts. It hands that buffer to the caller only when a read passes every check, and frees it
 * otherwise.
 */
#include "driver/usb/submit_urb.h"

#include <cstring>

#include "driver/usb/pool_tags.h"
#include "platform/kernel/event.h"

NTSTATUS SubmitUrb(PDEVICE_OBJECT lowerDevice, URB* urb) {
  PAGED_CODE();
  KEVENT done;
  // The event starts unsignalled and is signalled when the request completes, which only matters
  // if the lower driver pends.
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK result{};
  // The request has no input or output buffers and is built as an internal device control, as the
  // URB submit code requires. Completion writes to `done` and `result`.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lowerDevice, nullptr, 0, nullptr, 0, TRUE_B,
                                           &done, &result);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The URB travels in the lower driver's stack location, not in a buffer, which is why both
  // buffer lengths are 0.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(lowerDevice, irp);
  // `done` and `result` live in this frame, so the wait must not be skipped. Otherwise completion
  // would write into a frame that has already returned.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    status = result.Status;
  }
  return status;
}

NTSTATUS GetDescriptor(PDEVICE_OBJECT lowerDevice, UCHAR type, UCHAR index, USHORT length, UCHAR** buffer) {
  PAGED_CODE();
  *buffer = nullptr;
  // Below the 2-byte common header, the type check on bytes[1] would read past the block.
  if (length < sizeof(USB_COMMON_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, kUsbDescriptorTag));
  if (bytes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  for (int attempt = 0; attempt < 3; ++attempt) {
    std::memset(bytes, 0, length);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, bytes, nullptr, length,
                                 nullptr);
    const NTSTATUS status = SubmitUrb(lowerDevice, &urb);
    // For example, a device descriptor read of 18 bytes that comes back with 8 fails the length
    // test and is retried. A reply whose byte 1 names another type is retried too.
    if (NT_SUCCESS(status) && urb.UrbControlDescriptorRequest.TransferBufferLength == length && bytes[1] == type) {
      *buffer = bytes;
      return STATUS_SUCCESS;
    }
  }
  // Reached only after three rejected attempts, so *buffer stays null as set above.
  ExFreePoolWithTag(bytes, kUsbDescriptorTag);
  return STATUS_DEVICE_DATA_ERROR;
}
