#pragma once
// The function device's device-control entry: the one control code carrying a ControlBlock.
//
// Set as IRP_MJ_DEVICE_CONTROL of the driver; called at passive level in the context of the
// process that sent the request (the driver is the top of its stack for these requests). It
// checks, in order: the remove lock (STATUS_DELETE_PENDING once removal began), the control code
// (STATUS_INVALID_DEVICE_REQUEST for any other), both buffer lengths (STATUS_BUFFER_TOO_SMALL
// when either is shorter than a ControlBlock: nothing is read past what the caller sent), and,
// under the control lock, the Plug and Play state and the command (STATUS_INVALID_DEVICE_REQUEST
// unless allowed there). Each refusal completes with 0 bytes. A dispatched command completes
// with its own status and the caller's output length; the command handlers check the block's
// fields themselves.

#include "platform/kernel/io.h"

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);

// The cleanup of a client's file on the function device, at passive level in any process's
// context: everything the file's process made through that file goes (its status-block
// mappings, its shared buffers and the rings inside them). The streaming client's channels and
// event slots are to go here as well (issue 16). Nothing to do once removal has begun: the
// audio object's teardown releases everything.
void ReleaseClientFile(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file);
