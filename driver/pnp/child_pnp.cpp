/*
 * Handles Plug and Play requests sent to the child device. State changes it has no hardware for
 * succeed at once, and ID and target-relation queries are answered from pool buffers. The USB
 * audio interface query is served through the parent's extension. Bus-level requests are reissued
 * to the parent's stack, and the parent's answer is carried back.
 */
#include <cstring>

#include "driver/pnp/child_ids.h"
#include "driver/pnp/driver_dispatch.h"
#include "driver/pnp/irp_forwarding.h"
#include "driver/pnp/pool_tags.h"
#include "driver/wdmif/usb_audio_interface_provider.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp_requests.h"
#include "platform/kernel/pool.h"

namespace {

constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;

// Copies the answer, terminating zeros included, into paged pool and hands it back as the
// request's Information; a type ChildIdAnswer leaves empty is completed as not supported.
NTSTATUS AnswerId(PIRP irp, ULONG instance) {
  const std::u16string answer = ChildIdAnswer(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType, instance);
  if (answer.empty()) return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
  // A 16-character ID plus its one zero is 17 characters, so 34 bytes.
  const size_t bytes = answer.size() * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kChildIdTag));
  if (buffer == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
  std::memcpy(buffer, answer.data(), bytes);
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

// Only the target relation is answered: a one-entry list holding the child itself, referenced once
// because the requester owns both the list and the reference. Other relation types complete with
// the status they carry.
NTSTATUS AnswerTargetRelation(ChildExtension& child, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
    return CompleteAsIs(irp);
  }
  auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
  if (relations == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
  relations->Count = 1;
  relations->Objects[0] = child.self;
  ObReferenceObject(child.self);
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// What the child cannot answer itself goes to the top of the parent's stack as a request of its
// own. Requests the parent's bus has no use for are failures for the child, not "unsupported", so
// that nobody above reads an unsupported answer as permission.
NTSTATUS AskParentStack(ChildExtension& child, PIRP irp) {
  const PIO_STACK_LOCATION request = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = request->MinorFunction;
  // A copy of the request, starting from the answer this one carries, which it then takes back.
  KiSendPnpRequest(
      child.parent, minor, [request](IO_STACK_LOCATION& copy) { copy.Parameters = request->Parameters; },
      &irp->IoStatus);
  const bool unsupportedFails = minor == IRP_MN_READ_CONFIG || minor == IRP_MN_WRITE_CONFIG || minor == IRP_MN_EJECT ||
                                minor == IRP_MN_SET_LOCK || minor == IRP_MN_QUERY_BUS_INFORMATION ||
                                minor == IRP_MN_QUERY_LEGACY_BUS_INFORMATION;
  if (unsupportedFails && irp->IoStatus.Status == STATUS_NOT_SUPPORTED) irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  return CompleteAsIs(irp);
}

}  // namespace

NTSTATUS ChildPnp(ChildExtension& child, PIRP irp) {
  PAGED_CODE();
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case IRP_MN_SURPRISE_REMOVAL:
      // Information is passed through unchanged, so a resource query that arrived already answered
      // keeps that answer.
      return CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE:
      DropInterfaceReferenceOnChildRemoval(ParentOf(child));
      return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return AnswerTargetRelation(child, irp);
    case IRP_MN_QUERY_INTERFACE:
      // Only the USB audio interface is served from the parent's extension; any other interface
      // query goes up the parent's stack.
      if (IsUsbAudioInterfaceQuery(irp)) return QueryUsbAudioInterface(ParentOf(child), irp);
      return AskParentStack(child, irp);
    case IRP_MN_QUERY_ID:
      return AnswerId(irp, child.instance);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
      return AskParentStack(child, irp);
    // Anything else completes with the status it arrived with.
    default:
      return CompleteAsIs(irp);
  }
}
