#pragma once
// The wave filter as the port class library sees it: a render streaming pin (0) into the DAC
// node and out of the render bridge pin (1), a capture bridge pin (3) into the ADC node and out of
// the capture streaming pin (2). The streaming pins' ranges carry the device rate, so each wave
// miniport keeps its own copy and sets the rate whenever the port asks for the description.

#include <cstdint>

#include "platform/portcls/descriptors.h"

constexpr ULONG kWaveRenderPin = 0;
constexpr ULONG kWaveRenderBridgePin = 1;
constexpr ULONG kWaveCapturePin = 2;
constexpr ULONG kWaveCaptureBridgePin = 3;
constexpr ULONG kWaveDacNode = 0;
constexpr ULONG kWaveAdcNode = 1;

// The names of the two streaming pins.
constexpr GUID kWaveRenderPinName = {0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kWaveCapturePinName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// The property handlers the description names (wave_miniport.cpp). Passive level.
NTSTATUS WaveChannelConfigHandler(PCPROPERTY_REQUEST* request);
NTSTATUS WaveComponentIdHandler(PCPROPERTY_REQUEST* request);

class WaveFilterDescription {
 public:
  WaveFilterDescription();
  WaveFilterDescription(const WaveFilterDescription&) = delete;
  WaveFilterDescription& operator=(const WaveFilterDescription&) = delete;

  // The streaming ranges at `rate`: render 16 to 24 bits; capture the same, or 16 only at
  // 96000 Hz, where the device captures 16-bit samples.
  void SetRate(uint32_t rate);
  PCFILTER_DESCRIPTOR* filter() { return &filter_; }
  const KSDATARANGE_AUDIO& renderRange() const { return renderRange_; }
  const KSDATARANGE_AUDIO& captureRange() const { return captureRange_; }

 private:
  KSDATARANGE_AUDIO renderRange_;
  KSDATARANGE_AUDIO captureRange_;
  PKSDATARANGE renderRanges_[1];
  PKSDATARANGE captureRanges_[1];
  PCPIN_DESCRIPTOR pins_[4];
  PCFILTER_DESCRIPTOR filter_;
};
