#include <cstring>

#include "platform/kernel/io.h"

namespace {

bool routineWanted(const IO_STACK_LOCATION& location, const IRP& irp) {
  bool cancelled = __atomic_load_n(&irp.Cancel, __ATOMIC_ACQUIRE) != 0;
  return (NT_SUCCESS(irp.IoStatus.Status) && (location.Control & SL_INVOKE_ON_SUCCESS) != 0) ||
         (!NT_SUCCESS(irp.IoStatus.Status) && (location.Control & SL_INVOKE_ON_ERROR) != 0) ||
         (cancelled && (location.Control & SL_INVOKE_ON_CANCEL) != 0);
}

}  // namespace

void IofCompleteRequest(PIRP irp, CCHAR) {
  if (irp == nullptr || irp->Type != IO_TYPE_IRP || irp->CurrentLocation > irp->StackCount + 1) {
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<uintptr_t>(irp), 1, 0, 0);
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<uintptr_t>(irp), 2, 0, 0);
  }
  if (irp->CancelRoutine != nullptr) {
    KeBugCheckEx(CANCEL_STATE_IN_COMPLETED_IRP, reinterpret_cast<uintptr_t>(irp),
                 reinterpret_cast<uintptr_t>(irp->CancelRoutine), 0, 0);
  }

  // Each pass leaves the location of the driver that completed (or passed the IRP down) and
  // arrives at the location of the driver above it, whose routine sits in the location left.
  for (PIO_STACK_LOCATION finished = IoGetCurrentIrpStackLocation(irp);
       ++irp->CurrentLocation, ++irp->Tail.Overlay.CurrentStackLocation, irp->CurrentLocation <= irp->StackCount + 1;
       ++finished) {
    irp->PendingReturned = (finished->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = finished->CompletionRoutine;
    PVOID context = finished->Context;
    bool wanted = routine != nullptr && routineWanted(*finished, *irp);
    std::memset(static_cast<void*>(finished), 0, sizeof *finished);
    if (wanted) {
      PDEVICE_OBJECT routineDevice =
          irp->CurrentLocation == irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      if (routine(routineDevice, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // No routine will look at PendingReturned, so the mark travels up to the next driver.
      IoMarkIrpPending(irp);
    }
  }

  if (irp->finalCompletion != nullptr) irp->finalCompletion(irp);
}
