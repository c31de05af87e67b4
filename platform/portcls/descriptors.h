#pragma once
// What a miniport describes its filter with: pins (with their data ranges), nodes, the
// connections between them, categories, and the automation tables whose property handlers the
// port calls. The port reads the descriptor the miniport's GetDescription returns for as long as
// the subdevice exists; the miniport keeps it in its own storage.

#include "platform/kernel/io.h"
#include "platform/portcls/ks.h"

struct PCPROPERTY_REQUEST;
struct IUnknown;

// Passive level. The verb is one of KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT. The handler reads
// and writes request->Value (ValueSize bytes; for a get, it sets ValueSize to what it wrote);
// STATUS_BUFFER_TOO_SMALL or STATUS_BUFFER_OVERFLOW with ValueSize set when the value does not fit.
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;  // the verbs the handler serves (KSPROPERTY_TYPE_*)
  PCPFNPROPERTY_HANDLER Handler;
};
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;  // sizeof(PCPROPERTY_ITEM)
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
};

constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;  // in a connection: the filter's own pin, not a node's

struct KSPIN_DESCRIPTOR {
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;  // or null
  const GUID* Name;      // or null
};

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;  // or null
  KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;  // or null
  const GUID* Type;
  const GUID* Name;  // or null
};

struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;  // PCFILTER_NODE: filter pin FromNodePin
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;  // filter properties, or null
  ULONG PinSize;                              // sizeof(PCPIN_DESCRIPTOR)
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;                             // sizeof(PCNODE_DESCRIPTOR)
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// A property request as the port hands it to a miniport's handler.
struct PCPROPERTY_REQUEST {
  IUnknown* MajorTarget;   // the miniport
  IUnknown* MinorTarget;   // the miniport's stream for a pin's request, else null
  ULONG Node;              // the node for a node's property, else ULONG(-1)
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;              // KSPROPERTY_TYPE_*
  ULONG InstanceSize;      // bytes after the KSPROPERTY / KSP_NODE header
  PVOID Instance;
  ULONG ValueSize;         // bytes of Value; a get handler sets what it wrote
  PVOID Value;
  PIRP Irp;
};
