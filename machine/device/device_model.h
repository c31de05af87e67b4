#pragma once
// What a device with a given configuration set has, as its firmware knows it: the interfaces and
// their alternate settings, the endpoints, the streaming formats, the feature units with their
// controls, and which units sit on the capture and the playback path. It is read from the set
// itself, through the same bounded readers the host uses, so the virtual device answers a plugged
// set the way a device built for that set would and stalls whatever the set does not have. A set
// that is malformed from some descriptor on gives the device what came before it.

#include <cstdint>
#include <vector>

#include "platform/base/basetypes.h"

// A streaming alternate setting whose data the device can move: PCM of type I, 1 to 8 channels
// of 1 to 4 bytes, with an isochronous data endpoint.
struct StreamingFormat {
  UCHAR interfaceNumber = 0;
  UCHAR alternateSetting = 0;
  UCHAR endpoint = 0;
  UCHAR channels = 0;
  UCHAR subframeBytes = 0;
  USHORT maxPacketBytes = 0;
  UCHAR terminalLink = 0;
  bool samplingFrequencyControl = false;
  std::vector<uint32_t> rates;  // the discrete rates, or the bounds of a continuous range
  bool continuousRates = false;

  uint32_t bytesPerFrame() const { return uint32_t{subframeBytes} * channels; }
  bool supports(uint32_t rate) const;
};

struct FeatureUnitControls {
  UCHAR id = 0;
  std::vector<ULONG> controls;  // per channel, the master first

  bool has(UCHAR channel, ULONG control) const { return channel < controls.size() && (controls[channel] & control); }
};

struct DeviceModel {
  UCHAR configurationValue = 0;
  UCHAR controlInterface = 0;  // the first audio control interface; its number addresses the units
  std::vector<std::pair<UCHAR, UCHAR>> alternates;  // (interface, alternate setting) in set order
  std::vector<UCHAR> endpoints;
  std::vector<StreamingFormat> streaming;
  std::vector<FeatureUnitControls> featureUnits;
  UCHAR captureEndpoint = 0;   // the first streaming IN endpoint, 0 without one
  UCHAR playbackEndpoint = 0;  // the first streaming OUT endpoint, 0 without one
  UCHAR captureUnit = 0;       // the feature unit feeding the capture endpoint's terminal, 0 without one
  UCHAR playbackUnit = 0;      // the feature unit fed by the playback endpoint's terminal, 0 without one

  bool hasAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) const;
  bool hasEndpoint(UCHAR address) const;
  const StreamingFormat* format(UCHAR interfaceNumber, UCHAR alternateSetting) const;
  const FeatureUnitControls* featureUnit(UCHAR id) const;
  // A rate request the endpoint takes: one of its formats has the control and lists the rate.
  bool endpointTakesRate(UCHAR endpoint, uint32_t rate) const;
  bool endpointHasRateControl(UCHAR endpoint) const;
};

DeviceModel readDeviceModel(const std::vector<uint8_t>& configuration);
