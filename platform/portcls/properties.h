#pragma once
// Property requests as filters and pins receive them, and the lookup in automation tables.

#include "platform/portcls/descriptors.h"

struct IUnknown;

// One IOCTL_KS_PROPERTY request: the property (and what follows it) and the value buffer.
struct PropertyCall {
  const KSPROPERTY* property;
  ULONG inputBytes;   // of `property` and what follows it, at least sizeof(KSPROPERTY)
  PVOID value;        // the caller's value buffer (read for a set, written for a get)
  ULONG valueBytes;
  PIRP irp;
  ULONG written = 0;  // bytes of value produced (also the size needed, with STATUS_BUFFER_OVERFLOW)

  ULONG verb() const {
    return property->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  }
  bool isNodeRequest() const { return (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0; }
  // The pin of a KSP_PIN request, or ULONG(-1) when the input is too short for one.
  ULONG pinId() const;

  // Writes a value of `bytes`: STATUS_BUFFER_OVERFLOW (with the size) for an empty buffer,
  // STATUS_BUFFER_TOO_SMALL for a short one.
  NTSTATUS answer(const void* data, ULONG bytes);
  // The set value when the buffer holds at least sizeof(T) bytes, else null.
  template <class T>
  const T* setValue() const {
    return valueBytes >= sizeof(T) ? static_cast<const T*>(value) : nullptr;
  }
};

// Passive level. Calls the handler of `table` for the request's set, id and verb. Returns
// STATUS_NOT_FOUND when the table has no such property, STATUS_INVALID_DEVICE_REQUEST when it does
// not serve the verb, otherwise the handler's status (with `written` from its ValueSize).
NTSTATUS CallAutomation(const PCAUTOMATION_TABLE* table, PropertyCall& call, IUnknown* majorTarget,
                        IUnknown* minorTarget, ULONG node);
// Passive level. A node's property (the request is a KSP_NODE): STATUS_INVALID_PARAMETER for a
// short request or a node the descriptor lacks, else as CallAutomation on the node's table.
NTSTATUS CallNodeProperty(const PCFILTER_DESCRIPTOR& descriptor, PropertyCall& call, IUnknown* majorTarget,
                          IUnknown* minorTarget);
