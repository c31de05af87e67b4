#pragma once
// Altered configuration sets for tests: find one descriptor of our own set and change it, replace
// it or drop whole interfaces, keeping wTotalLength and bNumInterfaces true unless a test means to
// break them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/usb/descriptor_walker.h"

namespace descriptor_edits {

using Bytes = std::vector<uint8_t>;

constexpr int kAny = -1;

// The offset of the first descriptor of `type` in the span of (interface, alternate) whose
// subtype (byte 2) and byte 3 match where given: byte 3 is a terminal's or unit's ID. The
// interface descriptor itself is found with type 4. Fails the test when there is none.
inline size_t find(const Bytes& set, uint8_t interfaceNumber, uint8_t alternate, uint8_t type, int subtype = kAny,
                   int byte3 = kAny) {
  UsbDescriptorWalker walker(set.data(), set.size());
  bool inside = false;
  while (const USB_COMMON_DESCRIPTOR* d = walker.next()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(d);
    if (const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(d))
      inside = interface->bInterfaceNumber == interfaceNumber && interface->bAlternateSetting == alternate;
    if (!inside || d->bDescriptorType != type) continue;
    if (subtype != kAny && (d->bLength < 3 || bytes[2] != subtype)) continue;
    if (byte3 != kAny && (d->bLength < 4 || bytes[3] != byte3)) continue;
    return static_cast<size_t>(bytes - set.data());
  }
  ADD_FAILURE() << "no descriptor of type " << int{type} << " in interface " << int{interfaceNumber} << " alternate "
                << int{alternate};
  return 0;
}

inline void setTotalLength(Bytes& set) {
  set[2] = static_cast<uint8_t>(set.size());
  set[3] = static_cast<uint8_t>(set.size() >> 8);
}

// The descriptor at `at` becomes `with`.
inline void replace(Bytes& set, size_t at, const Bytes& with) {
  const size_t old = set[at];
  set.erase(set.begin() + static_cast<std::ptrdiff_t>(at), set.begin() + static_cast<std::ptrdiff_t>(at + old));
  set.insert(set.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  setTotalLength(set);
}

// Every alternate setting of the interface and what follows each.
inline void removeInterface(Bytes& set, uint8_t interfaceNumber) {
  Bytes kept;
  UsbDescriptorWalker walker(set.data(), set.size());
  bool dropping = false;
  while (const USB_COMMON_DESCRIPTOR* d = walker.next()) {
    if (const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(d))
      dropping = interface->bInterfaceNumber == interfaceNumber;
    const auto* bytes = reinterpret_cast<const uint8_t*>(d);
    if (!dropping) kept.insert(kept.end(), bytes, bytes + d->bLength);
  }
  kept[4] = static_cast<uint8_t>(kept[4] - 1);
  set = kept;
  setTotalLength(set);
}

}  // namespace descriptor_edits
