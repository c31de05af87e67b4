#pragma once
// How the driver finishes a request or hands it on. All up to dispatch level unless marked.

#include "platform/kernel/io.h"

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Completes with the status and information the request already carries.
NTSTATUS CompleteAsIs(PIRP irp);
// Passes the request on to `lower` unchanged; the driver below completes it.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS PassDownWithStatus(PDEVICE_OBJECT lower, PIRP irp, NTSTATUS status);
// Passive level. Sends the request down and waits until the driver below completed it; the request
// is then the caller's again, still to be completed. Returns its status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
