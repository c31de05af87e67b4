#pragma once
// Device-control codes: how a code names its device type, function, transfer method and access.
// Shared by kernel code and by the user-mode side that issues the codes.

#include <cstdint>

using DEVICE_TYPE = uint32_t;
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;
constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x2F;
constexpr DEVICE_TYPE FILE_DEVICE_SOUND = 0x1D;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
constexpr DEVICE_TYPE FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;

// How the I/O manager carries a request's buffers.
constexpr uint32_t METHOD_BUFFERED = 0;    // one system buffer, input copied in, output copied back
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;     // the caller's pointers as they are

constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_READ_ACCESS = 1;
constexpr uint32_t FILE_WRITE_ACCESS = 2;

constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return deviceType << 16 | access << 14 | function << 2 | method;
}
constexpr uint32_t DEVICE_TYPE_FROM_CTL_CODE(uint32_t code) { return code >> 16; }
constexpr uint32_t METHOD_FROM_CTL_CODE(uint32_t code) { return code & 3; }
