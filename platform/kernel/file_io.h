#pragma once
// The I/O manager's side of a user process's files on devices: open an enabled device interface,
// send it device-control requests, close it. The transport (platform/ipc) calls these on behalf
// of a user process, inside that process's CurrentProcessScope, so a driver that maps memory or
// references handles while it handles the request does so in the caller's process.
//
// Every request is an IRP sent to the top of the stack of the interface's PDO, with the file
// object in its stack location and RequestorMode UserMode, and waited for when it pends.

#include <string_view>

#include "platform/kernel/io.h"

// Passive level. Opens the enabled interface whose symbolic link is `link` (letter case ignored):
// a new FILE_OBJECT whose DeviceObject is the PDO (referenced until KiCloseFile) and whose
// FileName is "\" followed by the interface's reference string (empty without one), then
// IRP_MJ_CREATE. STATUS_OBJECT_NAME_NOT_FOUND: no enabled interface has that link;
// STATUS_DELETE_PENDING: its device is being deleted; STATUS_INSUFFICIENT_RESOURCES: the pool
// failed; otherwise the driver's status for the create (the file object is gone on failure).
NTSTATUS KiOpenDeviceInterfaceFile(std::string_view link, PFILE_OBJECT* fileObject);

// Passive level, kernel callers. Opens a file relative to `relatedFile` (an object inside it, as a
// pin inside a kernel-streaming filter): a new FILE_OBJECT on the same device whose FileName is a
// copy of `name` (any bytes; drivers define what they carry) and whose RelatedFileObject is
// `relatedFile`, then IRP_MJ_CREATE. The caller keeps `relatedFile` open until this file is closed
// with KiCloseFile. Returns as KiOpenDeviceInterfaceFile.
NTSTATUS KiOpenRelativeFile(PFILE_OBJECT relatedFile, PCUNICODE_STRING name, PFILE_OBJECT* fileObject);

// Passive level. Sends IRP_MJ_DEVICE_CONTROL with `ioControlCode` on `fileObject`. Only buffered
// codes: the input is copied into the system buffer, and when the request does not fail,
// IoStatus.Information bytes (at most `outputLength`) are copied back into `output`. Input and
// output are kernel memory (the transport's copies of the caller's buffers) and may overlap.
// Returns the request's status, also in `*ioStatus` with the byte count.
// STATUS_INVALID_DEVICE_REQUEST: a code of another transfer method; STATUS_DELETE_PENDING: the
// device is being deleted; STATUS_INSUFFICIENT_RESOURCES: the IRP could not be built.
NTSTATUS KiDeviceIoControlFile(PFILE_OBJECT fileObject, ULONG ioControlCode, const void* input, ULONG inputLength,
                               void* output, ULONG outputLength, PIO_STATUS_BLOCK ioStatus);

// Passive level. The last close of a file: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE (their statuses are
// not reported; both are skipped when the device is being deleted), then the file object and its
// reference on the PDO go. No request may still be running on the file. When this was the last
// file on a device that was pulled out, the device's removal runs before this returns (or right
// after the Plug and Play work in progress on another thread).
void KiCloseFile(PFILE_OBJECT fileObject);
