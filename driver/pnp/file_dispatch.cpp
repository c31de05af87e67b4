/*
 * Routes create, close, cleanup, device-control, pass-through and Plug and Play requests by the
 * kind of device they arrive at. The child device answers them itself. The function device counts
 * its handles, hands control requests to the control dispatcher and passes the rest to the device
 * below.
 */
#include "driver/pnp/driver_dispatch.h"
#include "driver/pnp/irp_forwarding.h"
#include "driver/protocol/control_dispatch.h"
#include "platform/kernel/interlocked.h"

// Every create and close succeeds. Only the function device counts them, in `openHandles`.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Function) {
    FdoExtension& extension = FdoExtensionOf(deviceObject);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
      InterlockedIncrement(&extension.openHandles);
    } else {
      InterlockedDecrement(&extension.openHandles);
    }
  }
  return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControlRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Child) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  return DispatchDeviceControl(deviceObject, irp);
}

// Refused on both kinds of device alike.
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Child) return CompleteAsIs(irp);
  // The client's state for this file is let go before the cleanup is passed down.
  ReleaseClientFile(deviceObject, IoGetCurrentIrpStackLocation(irp)->FileObject);
  return PassDown(FdoExtensionOf(deviceObject).lower, irp);
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Child) return CompleteAsIs(irp);
  return PassDown(FdoExtensionOf(deviceObject).lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (DeviceKindOf(deviceObject) == DeviceKind::Child) return ChildPnp(ChildExtensionOf(deviceObject), irp);
  return FunctionPnp(FdoExtensionOf(deviceObject), irp);
}
