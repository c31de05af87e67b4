/*
 * Builds IRPs for kernel callers that send a request and wait for it: device control, or a read,
 * write, flush, shutdown, PnP or power request. The builders fill only the next stack location;
 * the caller sends the IRP itself. On completion, finishBuiltRequest copies buffered output back
 * to the caller, frees the system buffer, stores the status in the caller's block and signals the
 * caller's event. The IRP no longer exists once the event is set.
 */
#include <algorithm>
#include <cstring>

#include "platform/kernel/io.h"
#include "platform/kernel/irp_internal.h"

namespace {

// The end of an IRP built here: hand the result to the caller the way it asked for it.
void finishBuiltRequest(PIRP irp) {
  if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
    // NT_ERROR skips only error statuses, so output is still copied back on success and on
    // warnings.
    if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer != nullptr) {
      // The copy is bounded by the caller's output length: a driver that reports 64 bytes into a
      // 16-byte output copies back 16.
      size_t bytes = std::min<ULONG_PTR>(irp->IoStatus.Information, irp->bufferedOutputLength);
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  // Freed before the event is set, so a caller woken by it finds the pool as it was.
  IoFreeIrp(irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, 0);
}

PIRP allocateBuiltRequest(PDEVICE_OBJECT deviceObject, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  PIRP irp = IoAllocateIrp(deviceObject->StackSize, 0);
  if (irp == nullptr) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserEvent = event;
  irp->UserIosb = ioStatusBlock;
  irp->finalCompletion = finishBuiltRequest;
  // A built request starts with success as its status, and the driver replaces it.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return irp;
}

// A zeroed system buffer of `bytes` holding a copy of `input`; false when the pool fails.
bool attachSystemBuffer(PIRP irp, size_t bytes, const void* input, size_t inputBytes, ULONG outputBytes, PVOID output) {
  // With zero bytes no buffer is attached and no buffered flags are set, so completion copies and
  // frees nothing.
  if (bytes == 0) return true;
  void* buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag);
  if (buffer == nullptr) return false;
  // Zeroing first means that the output part beyond the copied input never returns old pool
  // contents to the caller.
  std::memset(buffer, 0, bytes);
  if (input != nullptr && inputBytes != 0) std::memcpy(buffer, input, inputBytes);
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  // IRP_INPUT_OPERATION is set only when there is an output buffer, and it is the mark that makes
  // completion copy back into UserBuffer.
  if (output != nullptr && outputBytes != 0) {
    irp->Flags |= IRP_INPUT_OPERATION;
    irp->UserBuffer = output;
    irp->bufferedOutputLength = outputBytes;
  }
  return true;
}

}  // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  PAGED_CODE();
  PIRP irp = allocateBuiltRequest(deviceObject, event, ioStatusBlock);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;

  if (METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_BUFFERED) {
    // One buffer serves both directions and gets the larger length: input 8 and output 32 give 32
    // bytes, with the input in the first 8.
    size_t bytes = std::max(inputBufferLength, outputBufferLength);
    if (!attachSystemBuffer(irp, bytes, inputBuffer, inputBufferLength, outputBufferLength, outputBuffer)) {
      IoFreeIrp(irp);
      return nullptr;
    }
  } else {
    // For the other transfer methods nothing is copied: the input pointer goes to the driver as it
    // is, and the output pointer goes into UserBuffer.
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  LARGE_INTEGER* startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  PAGED_CODE();
  bool transfer = majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE;
  // Any other major function gives no IRP.
  if (!transfer && majorFunction != IRP_MJ_FLUSH_BUFFERS && majorFunction != IRP_MJ_SHUTDOWN &&
      majorFunction != IRP_MJ_PNP && majorFunction != IRP_MJ_POWER) {
    return nullptr;
  }
  PIRP irp = allocateBuiltRequest(deviceObject, event, ioStatusBlock);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(majorFunction);
  // Flush, shutdown, PnP and power requests carry no buffer, length or offset.
  if (!transfer) return irp;

  // The length and the optional offset go into Parameters.Read for both reads and writes.
  next->Parameters.Read.Length = length;
  if (startingOffset != nullptr) next->Parameters.Read.ByteOffset = *startingOffset;
  // On a device with buffered I/O, a read gets an empty buffer of `length` that is copied back on
  // completion, and a write gets a copy of the data with nothing copied back. On any other device
  // the caller's buffer pointer is passed as it is.
  if ((deviceObject->Flags & DO_BUFFERED_IO) != 0) {
    bool read = majorFunction == IRP_MJ_READ;
    if (!attachSystemBuffer(irp, length, read ? nullptr : buffer, read ? 0 : length, read ? length : 0,
                            read ? buffer : nullptr)) {
      IoFreeIrp(irp);
      return nullptr;
    }
  } else {
    irp->UserBuffer = buffer;
  }
  return irp;
}
