/*
 * Answers the audio adapter's interface query on the child device by filling the adapter's record
 * with the parent function device's extension as context, its reference routines and
 * MessageDispatch, and then taking one reference for the caller. The count lives in
 * `parent.interfaceReferences`: ReferenceUsbAudioInterface raises it, and
 * DereferenceUsbAudioInterface and DropInterfaceReferenceOnChildRemoval lower it through
 * DecrementIfHeld, which stops at zero. IsUsbAudioInterfaceQuery lets the caller decide whether to
 * answer a query here or forward it.
 */
#include "driver/wdmif/usb_audio_interface_provider.h"

#include "driver/pnp/child_extension.h"
#include "driver/wdmif/message_dispatch.h"
#include "formats/interface_ids.h"
#include "formats/usb_audio_interface.h"
#include "platform/kernel/interlocked.h"

namespace {

// Returns the status it set, so each branch of a handler can complete and return in one statement.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Never below zero, whoever releases last: a removal and a late dereference may both try.
void DecrementIfHeld(LONG volatile* count) {
  // A failed exchange means another thread changed the count in between, so the loop reloads and
  // retries. For example, two callers both see 1: one swaps 1 for 0, the other's exchange fails,
  // it reloads 0 and stops.
  LONG seen = __atomic_load_n(count, __ATOMIC_SEQ_CST);
  while (seen > 0 && InterlockedCompareExchange(count, seen - 1, seen) != seen) seen = __atomic_load_n(count, __ATOMIC_SEQ_CST);
}

}  // namespace

bool IsUsbAudioInterfaceQuery(PIRP irp) {
  const GUID* type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface.InterfaceType;
  return type != nullptr && *type == GUID_PELLOX_USBAUDIO_INTERFACE;
}

NTSTATUS QueryUsbAudioInterface(FdoExtension& parent, PIRP irp) {
  const auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  // Version 0 leaves the record untouched and keeps whatever status the request already carries.
  if (query.Version == 0) return Complete(irp, irp->IoStatus.Status);
  // Our record holds pointers, so its size is the pointer-wide one, not the 32-bit 36 bytes.
  if (query.Size < sizeof(UsbAudioInterface) || query.Interface == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);

  auto* record = reinterpret_cast<UsbAudioInterface*>(query.Interface);
  record->Size = sizeof(UsbAudioInterface);
  record->Version = kUsbAudioInterfaceVersion;
  // Context and dispatchContext both point at the parent, so the reference routines and
  // MessageDispatch reach the same extension.
  record->Context = &parent;
  record->InterfaceReference = ReferenceUsbAudioInterface;
  record->InterfaceDereference = DereferenceUsbAudioInterface;
  record->MessageDispatch = MessageDispatch;
  record->dispatchContext = &parent;
  record->childIndex = kChildInstance;
  record->initialRate = parent.startRate;
  // The reference is counted before completion, so the adapter already holds it when it sees the
  // success.
  ReferenceUsbAudioInterface(&parent);
  return Complete(irp, STATUS_SUCCESS);
}

// Drops at most one reference, and nothing if the adapter has already given all of them back.
void DropInterfaceReferenceOnChildRemoval(FdoExtension& parent) { DecrementIfHeld(&parent.interfaceReferences); }

void ReferenceUsbAudioInterface(void* context) {
  InterlockedIncrement(&static_cast<FdoExtension*>(context)->interfaceReferences);
}

void DereferenceUsbAudioInterface(void* context) {
  DecrementIfHeld(&static_cast<FdoExtension*>(context)->interfaceReferences);
}
