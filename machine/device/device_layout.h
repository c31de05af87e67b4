#pragma once
// What the virtual 2-in/2-out audio device is made of: interface numbers, endpoints, unit and
// terminal IDs and the streaming alternate settings. Its own descriptor set is built from these
// tables, and the device answers from the set it was given (DeviceModel), so the two cannot
// disagree.

#include <array>
#include <cstdint>

#include "platform/base/basetypes.h"

constexpr USHORT kVirtualDeviceVendorId = 0x7A5C;
constexpr USHORT kVirtualDeviceProductId = 0x0202;
constexpr USHORT kVirtualDeviceRelease = 0x0100;
constexpr const char* kVirtualDeviceManufacturer = "Pellox";
constexpr const char* kVirtualDeviceProduct = "Pellox USB Audio 2x2";
constexpr UCHAR kManufacturerStringIndex = 1;
constexpr UCHAR kProductStringIndex = 2;
constexpr UCHAR kConfigurationValue = 1;

constexpr UCHAR kVendorInterface = 0;  // vendor-specific, no endpoints: keeps the audio interfaces at 1-3
constexpr UCHAR kControlInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kPlaybackInterface = 3;
constexpr UCHAR kExtraInterface = 4;   // only with the many-endpoints fault

constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr UCHAR kPlaybackEndpoint = 0x03;

// Signal chains: USB streaming in (10) → unit 16 → line out (18); line in (12) → unit 14 → USB
// streaming out (13).
constexpr UCHAR kPlaybackInputTerminal = 10;
constexpr UCHAR kOutputUnit = 16;  // DAC gain and mute
constexpr UCHAR kLineOutputTerminal = 18;
constexpr UCHAR kLineInputTerminal = 12;
constexpr UCHAR kInputUnit = 14;  // ADC gain and mute
constexpr UCHAR kCaptureOutputTerminal = 13;

constexpr unsigned kChannels = 2;
constexpr uint32_t kDeviceStartRate = 48000;
constexpr uint32_t kMaxFramesPerPacket = 97;

struct StreamingAlternate {
  UCHAR interfaceNumber;
  UCHAR alternateSetting;
  UCHAR endpoint;
  UCHAR subframeBytes;
  UCHAR bitResolution;
  USHORT maxPacketBytes;
  UCHAR rateCount;
  std::array<uint32_t, 3> rates;
};

// 24-bit capture stops at 48 kHz: 96 frames of 6 bytes would not fit its 294-byte packets.
constexpr std::array<StreamingAlternate, 3> kStreamingAlternates = {{
    {kCaptureInterface, 1, kCaptureEndpoint, 2, 16, 388, 3, {44100, 48000, 96000}},
    {kCaptureInterface, 2, kCaptureEndpoint, 3, 24, 294, 2, {44100, 48000, 0}},
    {kPlaybackInterface, 2, kPlaybackEndpoint, 3, 24, 582, 3, {44100, 48000, 96000}},
}};
