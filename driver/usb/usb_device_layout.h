#pragma once
// The device layout the driver relies on: which interface and endpoint carries what. The driver
// does not discover these from the descriptors; a device that differs is not this device.

#include "platform/base/basetypes.h"

constexpr UCHAR kAudioControlInterface = 1;  // target of the feature-unit requests
constexpr UCHAR kCaptureStreamingInterface = 2;
constexpr UCHAR kPlaybackStreamingInterface = 3;
constexpr UCHAR kIdleAlternateSetting = 0;
constexpr UCHAR kPlaybackDataEndpoint = 0x03;  // isochronous OUT
constexpr UCHAR kCaptureDataEndpoint = 0x82;   // isochronous IN
