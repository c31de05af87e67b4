/*
 * Serves IOCTL_KS_PROPERTY requests from PCAUTOMATION_TABLE entries. CallNodeProperty checks the
 * node id of a KSP_NODE request and hands that node's table to CallAutomation. CallAutomation
 * finds the first item matching the set and id, checks the verb and fills a PCPROPERTY_REQUEST for
 * the item's handler. The PropertyCall carries the caller's buffers in and the number of bytes
 * produced back out, which answer() also sets for values the library writes itself.
 */
#include "platform/portcls/properties.h"

#include <cstring>

ULONG PropertyCall::pinId() const {
  return inputBytes >= sizeof(KSP_PIN) ? reinterpret_cast<const KSP_PIN*>(property)->PinId : ULONG(-1);
}

NTSTATUS PropertyCall::answer(const void* data, ULONG bytes) {
  // Set first so that an empty buffer still reports the size needed: a 4-byte value asked with
  // valueBytes 0 returns STATUS_BUFFER_OVERFLOW with written 4.
  written = bytes;
  if (valueBytes == 0) return STATUS_BUFFER_OVERFLOW;
  if (valueBytes < bytes) {
    written = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(value, data, bytes);
  return STATUS_SUCCESS;
}

NTSTATUS CallAutomation(const PCAUTOMATION_TABLE* table, PropertyCall& call, IUnknown* majorTarget,
                        IUnknown* minorTarget, ULONG node) {
  // A table built with another item size cannot be walked by index, so it counts as having no
  // properties.
  if (table == nullptr || table->PropertyItemSize != sizeof(PCPROPERTY_ITEM)) return STATUS_NOT_FOUND;
  const ULONG headerBytes = call.isNodeRequest() ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
  for (ULONG i = 0; i < table->PropertyCount; ++i) {
    const PCPROPERTY_ITEM& item = table->Properties[i];
    if (item.Set == nullptr || *item.Set != call.property->Set || item.Id != call.property->Id) continue;
    const ULONG verb = call.verb();
    // Every requested verb bit must be in the item's flags, so GET|BASICSUPPORT against an item
    // that has only GET is refused.
    if (verb == 0 || (item.Flags & verb) != verb || item.Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = majorTarget;
    request.MinorTarget = minorTarget;
    request.Node = node;
    request.PropertyItem = &item;
    request.Verb = verb;
    // The instance is whatever follows the header: an input of headerBytes plus 8 leaves an 8-byte
    // instance, and an input of exactly headerBytes leaves none (null Instance).
    request.InstanceSize = call.inputBytes - headerBytes;
    const auto* instance = reinterpret_cast<const uint8_t*>(call.property) + headerBytes;
    request.Instance = request.InstanceSize != 0 ? const_cast<uint8_t*>(instance) : nullptr;
    request.ValueSize = call.valueBytes;
    request.Value = call.value;
    request.Irp = call.irp;
    const NTSTATUS status = item.Handler(&request);
    // A handler claiming more than the buffer holds cannot have written it.
    if (NT_SUCCESS(status)) call.written = request.ValueSize <= call.valueBytes ? request.ValueSize : call.valueBytes;
    // On overflow the handler's ValueSize is the size it needs, and it is passed on unclamped.
    if (status == STATUS_BUFFER_OVERFLOW) call.written = request.ValueSize;
    return status;
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS CallNodeProperty(const PCFILTER_DESCRIPTOR& descriptor, PropertyCall& call, IUnknown* majorTarget,
                          IUnknown* minorTarget) {
  if (call.inputBytes < sizeof(KSP_NODE)) return STATUS_INVALID_PARAMETER;
  const ULONG node = reinterpret_cast<const KSP_NODE*>(call.property)->NodeId;
  if (node >= descriptor.NodeCount) return STATUS_INVALID_PARAMETER;
  return CallAutomation(descriptor.Nodes[node].AutomationTable, call, majorTarget, minorTarget, node);
}
