/*
 * Each helper returns the raw bytes of one standard descriptor, with multi-byte fields low byte
 * first; configuration() joins the parts after a configuration header and sets the header's total
 * length to the size of the result.
 */
#pragma once
// Descriptor sets for tests, written descriptor by descriptor.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test_descriptors {

using Bytes = std::vector<uint8_t>;

inline Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF) {
  return {9, 4, number, alternate, endpoints, cls, 0, 0, 0};
}

inline Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  // maxPacket is split low byte first, so 0x0126 becomes 0x26, 0x01.
  return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), interval};
}

inline Bytes configuration(uint8_t interfaces, std::initializer_list<Bytes> parts) {
  // Bytes 2 and 3 are wTotalLength, left at 0 until every part is appended; the interface count is
  // taken as given and is not checked against the parts.
  Bytes b = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  b[2] = static_cast<uint8_t>(b.size());
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

}  // namespace test_descriptors
