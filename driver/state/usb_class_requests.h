#pragma once
// The USB audio class requests the device state sends. Implemented by the USB configuration
// code; every call is synchronous, runs at passive level and returns the request's status. The
// state decides what a failure means (rate: reported; volume and mute: ignored).

#include <cstdint>

#include "platform/base/ntstatus.h"

constexpr uint8_t kOutputFeatureUnit = 16;
constexpr uint8_t kInputFeatureUnit = 14;

class UsbClassRequests {
 public:
  virtual ~UsbClassRequests() = default;

  // Sampling frequency of the playback (OUT) or capture (IN) streaming endpoint, in Hz.
  virtual NTSTATUS SendPlaybackSamplingFrequency(uint32_t rate) = 0;
  virtual NTSTATUS SendCaptureSamplingFrequency(uint32_t rate) = 0;
  // Volume of `channel` (1 or 2) of a feature unit, the control's 16-bit value (1/256 dB).
  virtual NTSTATUS SendUnitVolume(uint8_t unit, uint8_t channel, uint16_t value) = 0;
  // Mute of a feature unit's master channel; value 0 or 1.
  virtual NTSTATUS SendUnitMute(uint8_t unit, uint8_t value) = 0;
};
