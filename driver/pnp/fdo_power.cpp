/*
 * Handles power requests for both kinds of device object. For the function device, a system set or
 * query goes down first. When it comes back successful, a device request with the same minor code,
 * for the mapped D state, is requested from the PDO's stack, and the system request is held until
 * DeviceRequestDone completes it. A device set that powers up is recorded after the device below
 * succeeds; one that powers down is recorded before it is passed down. `devicePower`, read and
 * written atomically, is the reference for telling the two apart. The child device completes its
 * own power requests.
 */
#include "driver/pnp/driver_dispatch.h"
#include "driver/pnp/irp_forwarding.h"
#include "platform/kernel/power_manager.h"

// Power never touches streaming: the engine runs across a suspend as it runs across anything
// short of a stop or a removal. The remove lock is held from a request's arrival until its last
// completion step here.

namespace {

// Ends a held function-device request: it first lets the next power request through, then gives
// back the remove lock taken in FunctionPower. The paths that end a held request from a completion
// routine each call it once.
void FinishHolding(FdoExtension& extension, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoReleaseRemoveLock(&extension.removeLock, irp);
}

// Tells the power manager first, then publishes the state with release order, so the acquire load
// in DeviceRequest compares a later request against it.
void RecordDevicePower(FdoExtension& extension, DEVICE_POWER_STATE state) {
  POWER_STATE record;
  record.DeviceState = state;
  PoSetPowerState(extension.self, DevicePowerState, record);
  __atomic_store_n(&extension.devicePower, state, __ATOMIC_RELEASE);
}

// The device request a system request asked for has finished, and with it the system request.
void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  // The context is the system request held back by SystemRequestReturned. Its current stack
  // location is still this driver's, because that routine stopped completion there, so its
  // DeviceObject leads back to the extension.
  auto* systemIrp = static_cast<PIRP>(context);
  FdoExtension& extension = FdoExtensionOf(IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject);
  // The system request takes the device request's status; completing it resumes the completion
  // that was stopped.
  systemIrp->IoStatus.Status = ioStatus->Status;
  FinishHolding(extension, systemIrp);
  IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// S0 wants D0; any sleeping state the deepest of the bus's mapping and D3.
DEVICE_POWER_STATE DeviceStateFor(const FdoExtension& extension, SYSTEM_POWER_STATE system) {
  // Example: S3 that the bus maps to D2 gives D3, because the larger of the two enum values wins.
  // A system state outside the capability table also gives D3.
  if (system == PowerSystemWorking) return PowerDeviceD0;
  const DEVICE_POWER_STATE mapped =
      system > PowerSystemUnspecified && system < PowerSystemMaximum ? extension.capabilities.DeviceState[system]
                                                                     : PowerDeviceD3;
  return mapped > PowerDeviceD3 ? mapped : PowerDeviceD3;
}

NTSTATUS SystemRequestReturned(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  FdoExtension& extension = FdoExtensionOf(device);
  // A failed system request needs no device request; returning success lets its completion
  // continue upward with the failure.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    FinishHolding(extension, irp);
    return STATUS_SUCCESS;
  }
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE wanted;
  wanted.DeviceState = DeviceStateFor(extension, location->Parameters.Power.State.SystemState);
  // The minor code is the system request's own, so a query asks for a device query and a set for a
  // device set. The device request comes down this stack again, into DeviceRequest.
  const NTSTATUS status =
      PoRequestPowerIrp(extension.pdo, location->MinorFunction, wanted, DeviceRequestDone, irp, nullptr);
  // Any return but STATUS_PENDING means no device request was sent and DeviceRequestDone will not
  // run, so the system request is finished here with that status.
  if (status != STATUS_PENDING) {
    irp->IoStatus.Status = status;
    FinishHolding(extension, irp);
    return STATUS_SUCCESS;
  }
  // Keeps the system request from completing until DeviceRequestDone.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SystemRequest(FdoExtension& extension, PIRP irp) {
  // Marked pending before it goes down, because its completion routine may stop it; the dispatch
  // routine must then report STATUS_PENDING whatever PoCallDriver returns.
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SystemRequestReturned, nullptr, TRUE_B, TRUE_B, TRUE_B);
  PoCallDriver(extension.lower, irp);
  return STATUS_PENDING;
}

NTSTATUS PowerUpReturned(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  FdoExtension& extension = FdoExtensionOf(device);
  // Propagates the pending flag, as a completion routine that lets completion continue must do.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (NT_SUCCESS(irp->IoStatus.Status)) {
    // Only a successful power-up is recorded; on failure `devicePower` keeps the deeper state.
    RecordDevicePower(extension, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
  }
  FinishHolding(extension, irp);
  return STATUS_SUCCESS;
}

// Powering up counts once the device below is up; powering down counts before it goes down.
NTSTATUS DeviceRequest(FdoExtension& extension, PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const DEVICE_POWER_STATE next = location->Parameters.Power.State.DeviceState;
  // Device states order D0 < D1 < D2 < D3, so a smaller next state means more power: recorded D3
  // with next D0 is a power-up.
  const bool poweringUp = __atomic_load_n(&extension.devicePower, __ATOMIC_ACQUIRE) > next;
  if (location->MinorFunction == IRP_MN_SET_POWER && poweringUp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PowerUpReturned, nullptr, TRUE_B, TRUE_B, TRUE_B);
    return PoCallDriver(extension.lower, irp);
  }
  // A power-down, or a set to the same state, is recorded before the device below leaves its
  // state; a query records nothing.
  if (location->MinorFunction == IRP_MN_SET_POWER) RecordDevicePower(extension, next);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = PoCallDriver(extension.lower, irp);
  // Released only after PoCallDriver returns, so the remove lock covers the whole call down.
  IoReleaseRemoveLock(&extension.removeLock, irp);
  return status;
}

}  // namespace

NTSTATUS FunctionPower(FdoExtension& extension, PIRP irp) {
  // Fails once removal has begun; the request is then completed here, with PoStartNextPowerIrp
  // still called first.
  const NTSTATUS locked = IoAcquireRemoveLock(&extension.removeLock, irp);
  if (!NT_SUCCESS(locked)) {
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, locked);
  }
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER) {
    return location->Parameters.Power.Type == SystemPowerState ? SystemRequest(extension, irp)
                                                               : DeviceRequest(extension, irp);
  }
  // Other power minor codes, such as wait-wake, go down untouched.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = PoCallDriver(extension.lower, irp);
  IoReleaseRemoveLock(&extension.removeLock, irp);
  return status;
}

NTSTATUS ChildPower(ChildExtension& child, PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Called once, up front, so that every branch below can complete at once.
  PoStartNextPowerIrp(irp);
  switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_SET_POWER:
      if (location->Parameters.Power.Type == DevicePowerState) {
        // Only device states are recorded; a system set simply succeeds.
        PoSetPowerState(child.self, DevicePowerState, location->Parameters.Power.State);
      }
      return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
      return CompleteRequest(irp, STATUS_SUCCESS);
    default:
      // Any other minor code is completed with the status it already carries.
      return CompleteAsIs(irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Child) return ChildPower(ChildExtensionOf(deviceObject), irp);
  return FunctionPower(FdoExtensionOf(deviceObject), irp);
}
