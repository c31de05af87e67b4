#include "platform/kernel/io.h"
#include "platform/kernel/spinlock.h"

namespace {

KSPIN_LOCK cancelLock = 0;

}  // namespace

void IoAcquireCancelSpinLock(KIRQL* oldLevel) { KeAcquireSpinLock(&cancelLock, oldLevel); }

void IoReleaseCancelSpinLock(KIRQL oldLevel) { KeReleaseSpinLock(&cancelLock, oldLevel); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL oldLevel;
  IoAcquireCancelSpinLock(&oldLevel);
  // Cancel is set before the routine is taken: a driver that sets its routine and then finds
  // Cancel clear can rely on a later canceller finding that routine.
  __atomic_store_n(&irp->Cancel, TRUE_B, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(oldLevel);
    return 0;
  }
  irp->CancelIrql = oldLevel;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return TRUE_B;
}
