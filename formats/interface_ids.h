#pragma once
// Class identifiers that cross deliverables.

#include "platform/base/guiddef.h"

// The USB driver's device interface class; also the type of its direct-call interface.
constexpr GUID GUID_PELLOX_USBAUDIO_INTERFACE = {
    0x4684029A, 0xFC7A, 0x4889, {0x8B, 0xDC, 0xF9, 0xA1, 0x85, 0x7F, 0xB2, 0x4A}};
// The audio adapter's control interface class.
constexpr GUID GUID_PELLOX_ADAPTER_INTERFACE = {
    0xBCED877D, 0x409B, 0x4DD1, {0x8C, 0xD7, 0x48, 0x2E, 0x82, 0x66, 0x84, 0xAD}};
// The ASIO driver's COM class (also the interface identifier hosts ask for).
constexpr GUID CLSID_PELLOX_ASIO = {
    0x2992D59A, 0xA735, 0x4454, {0xBE, 0x43, 0x2E, 0xC1, 0x5C, 0xA1, 0x43, 0xB9}};
