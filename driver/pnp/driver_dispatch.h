#pragma once
// The driver's entry points below DriverEntry. One driver object serves two kinds of device (see
// device_kind.h); each routine here splits by kind where both can receive the request. All are
// called by the I/O manager at passive level except power requests, which may come at dispatch
// level from a completion.

#include "driver/pnp/child_extension.h"
#include "driver/pnp/fdo_extension.h"
#include "platform/kernel/io.h"

// Plug and Play: creates the function device on `physicalDevice` and attaches it.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS FunctionPnp(FdoExtension& extension, PIRP irp);
NTSTATUS ChildPnp(ChildExtension& child, PIRP irp);

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS FunctionPower(FdoExtension& extension, PIRP irp);
NTSTATUS ChildPower(ChildExtension& child, PIRP irp);

// Create and close count the function device's open handles and succeed.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp);
// The control protocol on the function device; the child serves none.
NTSTATUS DispatchControlRequest(PDEVICE_OBJECT deviceObject, PIRP irp);
// STATUS_INVALID_DEVICE_REQUEST: nobody above sends the driver internal requests.
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
// Cleanup of a client's file: what the client made through it is released (ReleaseClientFile),
// then the request goes down; the child completes it as it is.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
// System control: the function device's goes down unchanged, the child completes it as it is.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT deviceObject, PIRP irp);

// Plug and Play, start and stop: the audio object comes and goes with these. Under the remove
// lock; they take the control lock around the change of `audio` and the state.
NTSTATUS CreateAudio(FdoExtension& extension);
// Clears `audio` with the state set to `next`, then destroys the object outside the lock.
void DestroyAudio(FdoExtension& extension, PnpState next);
