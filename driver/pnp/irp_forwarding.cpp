/*
 * Helpers that complete a request, or hand it to the device below either without waiting or, in
 * ForwardAndWait, synchronously.
 */
#include "driver/pnp/irp_forwarding.h"

namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, 0);
  // Stops completion here, so after the wait the request belongs to ForwardAndWait's caller again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteAsIs(PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS PassDownWithStatus(PDEVICE_OBJECT lower, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  return PassDown(lower, irp);
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  PAGED_CODE();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE_B, TRUE_B, TRUE_B);
  // Waits only on STATUS_PENDING; any other return means the completion routine has already run.
  // The status is taken from the request afterwards, not from the return.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  return irp->IoStatus.Status;
}
