#pragma once
// The direct-call interface the audio adapter obtains with an interface query on the child device.
// The record lives in the adapter's memory; the driver fills it and counts the adapter's
// references on the parent function device, which refuses to stop or be removed while any is held.
//
// Plug and Play calls these at passive level on the child's requests; what the record points to
// is valid for as long as the child device exists.

#include "driver/pnp/fdo_extension.h"
#include "platform/kernel/io.h"

// Whether `irp` (IRP_MN_QUERY_INTERFACE) asks for this interface type; other types are the
// caller's to forward.
bool IsUsbAudioInterfaceQuery(PIRP irp);

// Answers a query for this interface type on behalf of `parent`'s child. Version 0: completed with
// its current status. A record smaller than ours: STATUS_INVALID_PARAMETER. Otherwise the record
// is filled (its Size becomes ours), one reference is taken for the caller, and the query succeeds.
NTSTATUS QueryUsbAudioInterface(FdoExtension& parent, PIRP irp);

// The child is being removed: a reference the adapter still holds is dropped for it.
void DropInterfaceReferenceOnChildRemoval(FdoExtension& parent);

// The record's reference routines; `context` is the parent's extension. Any level.
void ReferenceUsbAudioInterface(void* context);
void DereferenceUsbAudioInterface(void* context);
