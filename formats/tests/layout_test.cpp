// Offsets and sizes are pinned by static_assert beside each record; these tests check the
// accessors that reach words the plain fields cannot name.

#include <gtest/gtest.h>

#include <cstring>

#include "formats/control_block.h"
#include "formats/mixer_settings.h"

// setMappedAddress stores a 64-bit value whose high word is the same storage as sampleRate:
// 0x00007F1234567890 reads back as low word 0x34567890 and sampleRate 0x00007F12, and writing
// sampleRate afterwards changes the high half that mappedAddress() returns.
TEST(ControlBlockLayout, SlotAccessorsCoverTheOverlappingWords) {
  ControlBlock block{};
  block.setMappedAddress(0x00007F1234567890ull);
  EXPECT_EQ(block.mappedAddressLow, 0x34567890u);
  EXPECT_EQ(block.sampleRate, 0x00007F12u);
  block.sampleRate = 44100;
  EXPECT_EQ(block.mappedAddress(), (uint64_t{44100} << 32) | 0x34567890u);

  // The high word of the client address shares storage with directionSelector, a signed field, so
  // an all-ones high half reads back there as -1.
  block.setClientAddress(0xFFFFFFFF00000007ull);
  EXPECT_EQ(block.clientAddressLow, 7u);
  EXPECT_EQ(block.directionSelector, -1);
}

// Little-endian placement: bufferKey fills bytes 104 to 107 with its low byte 0xD4 first, and the
// mask 0x00010001 at offset 60 puts 0x01 at bytes 60 and 62.
TEST(ControlBlockLayout, FieldsLandAtTheirBytes) {
  ControlBlock block{};
  block.bufferKey = 0xA1B2C3D4;
  block.channelMask = 0x00010001;
  unsigned char bytes[sizeof block];
  std::memcpy(bytes, &block, sizeof block);
  EXPECT_EQ(bytes[104], 0xD4);
  EXPECT_EQ(bytes[107], 0xA1);
  EXPECT_EQ(bytes[60], 0x01);
  EXPECT_EQ(bytes[62], 0x01);
}

// Word indexes must land in the named fields: 5, 11 and 18 are single fields, and the route table
// starts at word 22 with 7 words per entry, so 22 + 7 * 7 + 6 = 77 is entry 7's panelWordB.
TEST(MixerSettingsLayout, WordIndexMatchesNamedFields) {
  MixerSettings settings = MixerSettings::defaults();
  EXPECT_EQ(settings.word(0), 48000);
  EXPECT_EQ(settings.word(1), 256);
  EXPECT_EQ(settings.word(2), 4);
  for (size_t i = 3; i < kMixerSettingsWords; ++i) EXPECT_EQ(settings.word(i), 0) << i;

  settings.setWord(5, -1);
  settings.setWord(11, 0x7F00);
  settings.setWord(18, 1);
  settings.setWord(22 + 7 * 5 + 4, 1);  // entry 5 (owner 2, channel 1): targetChannel
  settings.setWord(77, -9);
  EXPECT_EQ(settings.unit16Mute[1], -1);
  EXPECT_EQ(settings.unit14Volume[1], 0x7F00);
  EXPECT_EQ(settings.mixVirtual34, 1);
  EXPECT_EQ(settings.routes[routeEntryIndex(2, 1)].targetChannel, 1);
  EXPECT_EQ(settings.routes[7].panelWordB, -9);
}
