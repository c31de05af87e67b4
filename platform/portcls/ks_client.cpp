/*
 * Client calls of kernel streaming, each sent as an IRP to the top of the device stack behind a
 * file object. Property requests are device-control IRPs waited on through an event, so they
 * return the final status. Stream buffers go out as asynchronous IRPs whose completion routine
 * hands the status and header to the caller's callback. A one-off submission allocates an IRP and
 * a tracking record per buffer and frees both in its completion. A KsStreamRequest keeps one IRP
 * and its device reference across submissions and resets the IRP with IoReuseIrp each time.
 */
#include "platform/portcls/ks_client.h"

#include <cstring>
#include <vector>

#include "platform/kernel/file_io.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"

namespace {

// Pool tag of both the one-off tracking records and the KsStreamRequest blocks; every free in this
// file names it.
constexpr ULONG kStreamTag = KiPoolTag("PcSr");

// What a completion routine needs to call back: the caller's routine, its context and the header
// it submitted, which the callback receives unchanged.
struct StreamRequest {
  KsStreamCompletion completion;
  void* context;
  KSSTREAM_HEADER* header;
};

// Completion of a one-off submission. The record is copied to the stack and freed, and the IRP
// freed, before the callback runs, so the callback may submit again or tear down its context
// without touching either.
NTSTATUS streamRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<StreamRequest*>(context);
  const StreamRequest copy = *request;
  ExFreePoolWithTag(request, kStreamTag);
  // Read before IoFreeIrp, which releases the memory that holds it.
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  copy.completion(status, copy.header, copy.context);
  // The IRP came from IoAllocateIrp and is already freed, so the I/O manager must do no further
  // completion work on it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sets the pin's stream request in `irp`'s next stack location.
void PrepareStreamIrp(PIRP irp, PFILE_OBJECT pin, bool render, KSSTREAM_HEADER* header) {
  // Both the IRP and the stack location name the pin, so the driver's dispatch finds the pin's
  // context through the file object. Method neither: the header pointer is passed as it is, with a
  // fixed length.
  irp->Tail.Overlay.OriginalFileObject = pin;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = pin;
  next->Parameters.DeviceIoControl.IoControlCode = render ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
  next->Parameters.DeviceIoControl.Type3InputBuffer = header;
  next->Parameters.DeviceIoControl.InputBufferLength = sizeof(KSSTREAM_HEADER);
}

}  // namespace

// One pin's reusable IRP. The pin and the top of its stack are fixed at allocation; `completion`
// is rewritten by each submission and read by reusableRequestDone through the IRP's context.
struct KsStreamRequest {
  PFILE_OBJECT pin;
  PDEVICE_OBJECT top;  // referenced
  PIRP irp;
  bool render;
  StreamRequest completion;
};

namespace {

// Unlike a one-off request's, the IRP stays for the next submission, which the completion may
// make before this returns: nothing of the request is read after it runs.
NTSTATUS reusableRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // Copied before the callback, which may resubmit and so overwrite `completion`.
  const StreamRequest copy = static_cast<KsStreamRequest*>(context)->completion;
  copy.completion(irp->IoStatus.Status, copy.header, copy.context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS KsOpenFilter(std::string_view link, PFILE_OBJECT* filter) { return KiOpenDeviceInterfaceFile(link, filter); }

// The create name is bytes, not text: KSSTRING_Pin without its terminator, a backslash, a
// KSPIN_CONNECT with only PinId set, then FormatSize bytes of format. The 38-character prefix
// takes 76 bytes and the separator 2, so KSPIN_CONNECT starts at byte 78.
NTSTATUS KsCreatePin(PFILE_OBJECT filter, ULONG pinId, const KSDATAFORMAT& format, PFILE_OBJECT* pin) {
  PAGED_CODE();
  constexpr size_t kPrefixCharacters = std::size(KSSTRING_Pin) - 1;
  KSPIN_CONNECT connect{};
  connect.PinId = pinId;
  std::vector<uint8_t> name((kPrefixCharacters + 1) * sizeof(WCHAR) + sizeof connect + format.FormatSize);
  std::memcpy(name.data(), KSSTRING_Pin, kPrefixCharacters * sizeof(WCHAR));
  const WCHAR separator = u'\\';
  std::memcpy(name.data() + kPrefixCharacters * sizeof(WCHAR), &separator, sizeof separator);
  std::memcpy(name.data() + (kPrefixCharacters + 1) * sizeof(WCHAR), &connect, sizeof connect);
  std::memcpy(name.data() + (kPrefixCharacters + 1) * sizeof(WCHAR) + sizeof connect, &format, format.FormatSize);
  // UNICODE_STRING lengths are USHORT byte counts; a name too long for them is refused rather than
  // truncated by the casts below.
  if (name.size() > UINT16_MAX - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING fileName{static_cast<USHORT>(name.size()), static_cast<USHORT>(name.size()),
                          reinterpret_cast<WCHAR*>(name.data())};
  // Opened relative to `filter`, so the driver's create sees a related file and takes it for a
  // pin.
  return KiOpenRelativeFile(filter, &fileName, pin);
}

void KsCloseFile(PFILE_OBJECT file) { KiCloseFile(file); }

// Synchronous: the built IRP signals `done` and fills ioStatus when it completes, so a pending
// request is waited for here and its final status taken from ioStatus.
NTSTATUS KsProperty(PFILE_OBJECT file, const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                    ULONG* written) {
  PAGED_CODE();
  *written = 0;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KS_PROPERTY, top, const_cast<void*>(request), requestBytes, value,
                                           valueBytes, 0, &done, &ioStatus);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The built IRP carries no file object; without it the driver could not find the filter's or
  // pin's context.
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    status = ioStatus.Status;
  }
  // The stack reference is dropped only after the wait. Information is read even on failure, so
  // with STATUS_BUFFER_OVERFLOW `*written` carries the size needed.
  ObDereferenceObject(top);
  *written = static_cast<ULONG>(ioStatus.Information);
  return status;
}

NTSTATUS KsGetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, void* value, ULONG valueBytes, ULONG* written) {
  const KSPROPERTY property{set, id, KSPROPERTY_TYPE_GET};
  return KsProperty(file, &property, sizeof property, value, valueBytes, written);
}

// A set sends the value through the same buffer a get fills; the byte count written is discarded.
NTSTATUS KsSetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, const void* value, ULONG valueBytes) {
  const KSPROPERTY property{set, id, KSPROPERTY_TYPE_SET};
  ULONG written = 0;
  return KsProperty(file, &property, sizeof property, const_cast<void*>(value), valueBytes, &written);
}

NTSTATUS KsSetPinState(PFILE_OBJECT pin, KSSTATE state) {
  return KsSetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &state, sizeof state);
}

// The IRP gets exactly the top device's stack size, so the completion routine goes in the next
// location; the three TRUE_B flags make it run on success, error and cancel alike.
NTSTATUS KsSubmitStreamBuffer(PFILE_OBJECT pin, bool render, KSSTREAM_HEADER* header, KsStreamCompletion completion,
                              void* context, PIRP* request) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pin->DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, 0);
  auto* tracking = static_cast<StreamRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamRequest), kStreamTag));
  // Either allocation may fail alone; both are undone and the reference dropped, so the completion
  // never runs.
  if (irp == nullptr || tracking == nullptr) {
    if (irp != nullptr) IoFreeIrp(irp);
    if (tracking != nullptr) ExFreePoolWithTag(tracking, kStreamTag);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *tracking = StreamRequest{completion, context, header};
  PrepareStreamIrp(irp, pin, render, header);
  IoSetCompletionRoutine(irp, streamRequestDone, tracking, TRUE_B, TRUE_B, TRUE_B);
  // Stored before sending: once IoCallDriver is entered the IRP may complete and be freed.
  if (request != nullptr) *request = irp;
  const NTSTATUS status = IoCallDriver(top, irp);
  // The device reference covers only the send; the completion routine does not use the device.
  ObDereferenceObject(top);
  return status;
}

// Unlike a one-off submission, the top device's reference stays in the request until
// KsFreeStreamRequest, since every submission sends to it. `completion` stays empty until the
// first submission.
NTSTATUS KsAllocateStreamRequest(PFILE_OBJECT pin, bool render, KsStreamRequest** request) {
  PAGED_CODE();
  *request = nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pin->DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, 0);
  auto* made = static_cast<KsStreamRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KsStreamRequest), kStreamTag));
  if (irp == nullptr || made == nullptr) {
    if (irp != nullptr) IoFreeIrp(irp);
    if (made != nullptr) ExFreePoolWithTag(made, kStreamTag);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *made = KsStreamRequest{pin, top, irp, render, {}};
  *request = made;
  return STATUS_SUCCESS;
}

// Null is accepted. The IRP, the device reference and the block are released in the reverse of
// their allocation.
void KsFreeStreamRequest(KsStreamRequest* request) {
  PAGED_CODE();
  if (request == nullptr) return;
  IoFreeIrp(request->irp);
  ObDereferenceObject(request->top);
  ExFreePoolWithTag(request, kStreamTag);
}

// `completion` is stored before the send because reusableRequestDone reads it through the IRP's
// context as soon as the IRP completes. IoReuseIrp returns the IRP to its freshly allocated state,
// so the stack location and completion routine are set again each time.
NTSTATUS KsSubmitStreamRequest(KsStreamRequest* request, KSSTREAM_HEADER* header, KsStreamCompletion completion,
                               void* context) {
  request->completion = StreamRequest{completion, context, header};
  IoReuseIrp(request->irp, STATUS_SUCCESS);
  PrepareStreamIrp(request->irp, request->pin, request->render, header);
  IoSetCompletionRoutine(request->irp, reusableRequestDone, request, TRUE_B, TRUE_B, TRUE_B);
  return IoCallDriver(request->top, request->irp);
}
