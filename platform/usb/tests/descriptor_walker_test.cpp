// Malformed sets are built by breaking one thing in a small valid set: a configuration with an
// audio-control interface (one class-specific descriptor) and a streaming interface with one
// endpoint and its class-specific endpoint descriptor.

#include "platform/usb/descriptor_walker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// These are byte offsets into validSet(). The 9-byte header puts interface 0 at 9. Its 8-byte
// class descriptor starts at 18, interface 1 at 26, and the 9-byte endpoint at 35. The 7-byte
// class endpoint starts at 44, so the set is 51 bytes.
constexpr size_t kControlInterfaceAt = 9;
constexpr size_t kClassDescriptorAt = 18;
constexpr size_t kStreamingInterfaceAt = 26;
constexpr size_t kEndpointAt = 35;
constexpr size_t kClassEndpointAt = 44;

Bytes validSet() {
  Bytes b = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 50,          // configuration, wTotalLength patched below
      9, 4, 0, 0, 0, 1, 1, 0, 0,              // interface 0: audio control, no endpoints
      8, 0x24, 1, 0, 1, 8, 0, 1,              // class-specific header (8 bytes)
      9, 4, 1, 1, 1, 1, 2, 0, 0,              // interface 1 alt 1: one endpoint
      9, 5, 0x01, 0x09, 0xC0, 0, 1, 0, 0,     // isochronous OUT endpoint, 192 bytes
      7, 0x25, 1, 1, 0, 0, 0,                 // class-specific endpoint
  };
  // Only the low byte of wTotalLength is written: 51 fits in it, and byte 3 stays 0.
  b[2] = static_cast<uint8_t>(b.size());
  return b;
}

void setTotal(Bytes& b, size_t total) {
  // The total is written low byte first and cut to 16 bits; for example, 0xFFFF becomes 0xFF,
  // 0xFF.
  b[2] = static_cast<uint8_t>(total);
  b[3] = static_cast<uint8_t>(total >> 8);
}

// A named way to break the valid set: breakIt edits the bytes in place.
struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> breakIt;
};

}  // namespace

TEST(DescriptorWalker, AcceptsAWellFormedSetAndBytesBeyondIt) {
  Bytes b = validSet();
  // wTotalLength here equals the buffer size of 51.
  EXPECT_EQ(validateConfigurationDescriptor(b.data(), b.size()), STATUS_SUCCESS);
  b.insert(b.end(), {0xFF, 0xFF, 0x00});  // the buffer may be larger than wTotalLength
  EXPECT_EQ(validateConfigurationDescriptor(b.data(), b.size()), STATUS_SUCCESS);
}

TEST(DescriptorWalker, RefusesEveryMalformedSet) {
  const MalformedCase cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"shorter than a header", [](Bytes& b) { b.resize(8); }},
      {"not a configuration", [](Bytes& b) { b[1] = 4; }},
      {"header bLength 7", [](Bytes& b) { b[0] = 7; }},
      {"wTotalLength 5", [](Bytes& b) { setTotal(b, 5); }},
      {"wTotalLength 0", [](Bytes& b) { setTotal(b, 0); }},
      {"wTotalLength beyond the buffer", [](Bytes& b) { setTotal(b, b.size() + 1); }},
      {"wTotalLength 0xFFFF", [](Bytes& b) { setTotal(b, 0xFFFF); }},
      {"wTotalLength cuts a descriptor", [](Bytes& b) { setTotal(b, b.size() - 3); }},
      {"zero-length descriptor", [](Bytes& b) { b[kClassDescriptorAt] = 0; }},
      {"one-byte descriptor", [](Bytes& b) { b[kClassDescriptorAt] = 1; }},
      {"last descriptor runs past the end", [](Bytes& b) { b[kClassEndpointAt] = 8; }},
      {"length runs past wTotalLength inside the buffer",
       [](Bytes& b) {
         // A bLength of 9 at offset 44 ends the class endpoint at 53. That still fits the buffer
         // once two bytes are appended, but it runs past wTotalLength, which stays 51.
         b[kClassEndpointAt] = 9;
         b.insert(b.end(), {0, 0});
       }},
      {"interface descriptor too short", [](Bytes& b) { b[kControlInterfaceAt] = 5; b.erase(b.begin() + 14, b.begin() + 18); setTotal(b, b.size()); }},
      {"endpoint descriptor too short", [](Bytes& b) { b[kEndpointAt] = 4; b.erase(b.begin() + kEndpointAt + 4, b.begin() + kEndpointAt + 9); setTotal(b, b.size()); }},
      {"more endpoints claimed than present", [](Bytes& b) { b[kStreamingInterfaceAt + 4] = 2; }},
      {"absurd endpoint count", [](Bytes& b) { b[kStreamingInterfaceAt + 4] = 255; }},
      {"endpoint missing before the next interface", [](Bytes& b) { b[kControlInterfaceAt + 4] = 1; }},
      {"endpoint not counted by its interface", [](Bytes& b) { b[kStreamingInterfaceAt + 4] = 0; }},
      {"endpoint before any interface",
       [](Bytes& b) {
         // Copies the 9-byte endpoint to offset 9, straight after the header and before interface
         // 0. The total is patched to the new size, so only the order is wrong.
         Bytes endpoint(b.begin() + kEndpointAt, b.begin() + kEndpointAt + 9);
         b.insert(b.begin() + kControlInterfaceAt, endpoint.begin(), endpoint.end());
         setTotal(b, b.size());
       }},
      {"endpoint zero in an interface", [](Bytes& b) { b[kEndpointAt + 2] = 0x80; }},
      {"second configuration header", [](Bytes& b) { b[kClassDescriptorAt + 1] = 2; }},
      // A class-specific descriptor whose length swallows the next interface descriptor: the
      // endpoint then seems to belong to interface 0, which has none.
      {"length overlaps the next interface", [](Bytes& b) { b[kClassDescriptorAt] = 8 + 9; }},
  };
  // Every case starts from a fresh valid set, so each case checks exactly one fault and no earlier
  // edit carries over.
  for (const MalformedCase& c : cases) {
    Bytes b = validSet();
    c.breakIt(b);
    // The case name identifies which break was accepted or refused with another status.
    EXPECT_EQ(validateConfigurationDescriptor(b.data(), b.size()), STATUS_DEVICE_DATA_ERROR) << c.name;
  }
}

TEST(DescriptorWalker, StopsAtTheEndAndAtTheFirstBrokenLength) {
  Bytes b = validSet();
  // The walker gets the buffer size rather than wTotalLength, so it reads the header first and
  // then walks the descriptors.
  UsbDescriptorWalker whole(b.data(), b.size());
  std::vector<UCHAR> types;
  while (const USB_COMMON_DESCRIPTOR* d = whole.next()) types.push_back(d->bDescriptorType);
  // Every descriptor comes back in file order: configuration, interface, class-specific header,
  // interface, endpoint, class-specific endpoint.
  EXPECT_EQ(types, (std::vector<UCHAR>{2, 4, 0x24, 4, 5, 0x25}));
  EXPECT_FALSE(whole.malformed());
  // Once the end is reached, further calls keep returning null.
  EXPECT_EQ(whole.next(), nullptr);

  // With interface 1's bLength at 0 the walk cannot advance past offset 26. Only the header,
  // interface 0 and its class descriptor come back, and then the walker reports the set as
  // malformed.
  b[kStreamingInterfaceAt] = 0;
  UsbDescriptorWalker broken(b.data(), b.size());
  size_t seen = 0;
  while (broken.next()) ++seen;
  EXPECT_EQ(seen, 3u);
  EXPECT_TRUE(broken.malformed());
  EXPECT_EQ(broken.next(), nullptr);  // stays stopped
}
