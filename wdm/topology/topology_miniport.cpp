/*
 * Gives the port class library a fixed topology filter of four analog bridge pins joined in two
 * pairs, with no nodes, properties or categories, and binds the miniport to the adapter's USB link
 * and its port at Init. Every instance hands out the same static description, so GetDescription
 * keeps no state of its own.
 */
#include "wdm/topology/topology_miniport.h"

#include "platform/kernel/irql.h"

namespace {

// Each of the four pins offers only this analog audio range, which names no sample format.
KSDATARANGE bridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                           KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE bridgeRanges[] = {&bridgeRange};

const PCPIN_DESCRIPTOR pins[] = {
    {0, 0, 0, nullptr,
     {1, bridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &kTopologyWaveInCategory, nullptr}},
    {0, 0, 0, nullptr,
     {1, bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, &kTopologyPinName}},
    {0, 0, 0, nullptr,
     {1, bridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, &kTopologyPinName}},
    {0, 0, 0, nullptr,
     {1, bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, nullptr}},
};

// Both connections run filter pin to filter pin: wave-in to speaker for render, line-in to
// wave-out for capture.
const PCCONNECTION_DESCRIPTOR connections[] = {
    {PCFILTER_NODE, kTopologyWaveInPin, PCFILTER_NODE, kTopologySpeakerPin},
    {PCFILTER_NODE, kTopologyLineInPin, PCFILTER_NODE, kTopologyWaveOutPin},
};

PCFILTER_DESCRIPTOR filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
                              2, connections, 0, nullptr};

}  // namespace

NTSTATUS TopologyMiniport::Create(IUnknown** miniport) {
  auto* created = new TopologyMiniport();
  *miniport = created;
  return created != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

HRESULT TopologyMiniport::QueryInterface(REFIID iid, PVOID* object) {
  return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IMiniport, this}, {&IID_IMiniportTopology, this}},
                     STATUS_INVALID_PARAMETER);
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  PAGED_CODE();
  *description = &filter;
  return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::Init(IUnknown* unknownAdapter, IResourceList*, IPortTopology* port) {
  PAGED_CODE();
  // The adapter object carries the USB interface and the port is kept, so both must be present;
  // the resource list is ignored.
  if (unknownAdapter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
  usb_ = UsbLink(*UsbInterfaceOf(unknownAdapter));
  // Port events are optional: when the port does not offer them, portEvents_ is left empty and
  // Init still succeeds.
  if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, portEvents_.putVoid()))) portEvents_.reset();
  port->AddRef();
  port_.reset(port);
  return STATUS_SUCCESS;
}
