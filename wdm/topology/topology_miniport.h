#pragma once
// The topology miniport: the device's analog side as four bridge pins, a render path from the
// wave filter to the speaker output (pin 0 to 1) and a capture path from the line input to the
// wave filter (pin 2 to 3), without nodes or controls (level and mute are the USB driver's). It
// sends nothing to the USB driver.

#include "platform/com/com_object.h"
#include "platform/portcls/interfaces.h"
#include "platform/portcls/pool_object.h"
#include "wdm/pool_tags.h"
#include "wdm/usb_link.h"

constexpr ULONG kTopologyWaveInPin = 0;   // from the wave filter's render bridge
constexpr ULONG kTopologySpeakerPin = 1;
constexpr ULONG kTopologyLineInPin = 2;
constexpr ULONG kTopologyWaveOutPin = 3;  // to the wave filter's capture bridge

// The name of the speaker and line-in pins.
constexpr GUID kTopologyPinName = {0xB9CD6E5A, 0xC205, 0x4D07, {0x95, 0x66, 0x55, 0xF3, 0x16, 0x48, 0x6B, 0x3A}};
// The category of the pin that comes from the wave filter.
constexpr GUID kTopologyWaveInCategory = {0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

class TopologyMiniport final : public ComObject<IMiniportTopology>, public TaggedPoolObject<kMiniportTag> {
 public:
  // The factory the adapter's build step uses: one reference for the caller, in `*miniport` as
  // IUnknown. STATUS_INSUFFICIENT_RESOURCES when the pool fails.
  static NTSTATUS Create(IUnknown** miniport);

  HRESULT QueryInterface(REFIID iid, PVOID* object) override;
  // Passive level, by the port.
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  // Always STATUS_NOT_IMPLEMENTED: the library's default intersection serves the bridge pins.
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // `unknownAdapter` is the adapter's UsbAudioInterface copy (usb_link.h).
  NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortTopology* port) override;

 private:
  TopologyMiniport() = default;
  ~TopologyMiniport() override = default;

  ComReference<IPortTopology> port_;
  ComReference<IPortEvents> portEvents_;
  UsbLink usb_;
};
