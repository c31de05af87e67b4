#include "formats/sample_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One wire sample and its left-justified form; every row converts both ways.
struct SampleRow {
  const char* what;
  std::array<uint8_t, 3> wire;
  int32_t sample;
};

// 24-bit: the three bytes become the top three bytes of the sample (value << 8).
constexpr SampleRow kRows24[] = {
    {"zero", {0x00, 0x00, 0x00}, 0},
    {"full scale", {0xFF, 0xFF, 0x7F}, 0x7FFFFF00},
    {"negative full scale", {0x00, 0x00, 0x80}, INT32_MIN},
    {"-1", {0xFF, 0xFF, 0xFF}, -256},
    {"+1", {0x01, 0x00, 0x00}, 0x100},
    {"largest below zero crossing", {0xFF, 0xFF, 0x00}, 0x00FFFF00},
    {"byte order", {0x12, 0x34, 0x56}, 0x56341200},
};

// 16-bit: the two bytes become the top two bytes (value << 16).
constexpr SampleRow kRows16[] = {
    {"zero", {0x00, 0x00}, 0},
    {"full scale", {0xFF, 0x7F}, 0x7FFF0000},
    {"negative full scale", {0x00, 0x80}, INT32_MIN},
    {"-1", {0xFF, 0xFF}, -65536},
    {"+1", {0x01, 0x00}, 0x10000},
    {"byte order", {0x12, 0x34}, 0x34120000},
};

// Reference conversions one byte at a time, as the wire format is defined.
int32_t ReferenceUnpack(const uint8_t* wire, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint32_t{wire[i]} << (8 * (4 - bytes + i));
  return static_cast<int32_t>(v);
}

void ReferencePack(int32_t sample, uint8_t* wire, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i)
    wire[i] = static_cast<uint8_t>(static_cast<uint32_t>(sample) >> (8 * (4 - bytes + i)));
}

}  // namespace

TEST(SampleConversion, EachRowUnpacksAndPacksInBothChannels) {
  for (unsigned bytes : {3u, 2u}) {
    const auto& rows = bytes == 3 ? std::vector<SampleRow>(std::begin(kRows24), std::end(kRows24))
                                  : std::vector<SampleRow>(std::begin(kRows16), std::end(kRows16));
    for (const SampleRow& row : rows) {
      SCOPED_TRACE(testing::Message() << bytes * 8 << "-bit " << row.what);
      // The row's sample in channel 1 of frame 0, its complement pattern elsewhere, so a byte
      // taken from the wrong frame or channel shows.
      std::vector<uint8_t> wire(2 * bytes, 0xA5);
      std::memcpy(wire.data() + bytes, row.wire.data(), bytes);
      int32_t samples[2] = {};
      UnpackSubframesToS32(wire.data(), bytes, samples, 1);
      EXPECT_EQ(samples[1], row.sample);
      EXPECT_EQ(samples[0], ReferenceUnpack(wire.data(), bytes));

      std::vector<uint8_t> packed(2 * bytes, 0);
      PackS32ToSubframes(samples, bytes, packed.data(), 1);
      EXPECT_EQ(packed, wire);

      EXPECT_EQ(UnpackSubframe(row.wire.data(), bytes), row.sample);
      std::array<uint8_t, 3> one{};
      PackSubframe(row.sample, bytes, one.data());
      EXPECT_EQ(one, row.wire);
    }
  }
}

TEST(SampleConversion, PackingDropsTheBytesBelowTheWireFormat) {
  const int32_t samples[2] = {0x7FFFFFFF, static_cast<int32_t>(0x800000FF)};
  uint8_t wire24[6] = {};
  PackS32ToS24(samples, wire24, 1);
  EXPECT_EQ(std::vector<uint8_t>(wire24, wire24 + 6), (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
  uint8_t wire16[4] = {};
  PackS32ToS16(samples, wire16, 1);
  EXPECT_EQ(std::vector<uint8_t>(wire16, wire16 + 4), (std::vector<uint8_t>{0xFF, 0x7F, 0x00, 0x80}));
}

// Every length up to a few vector blocks, so each loop, each tail and each block boundary runs:
// the output matches the byte-wise reference and nothing past it is written, in the input either.
TEST(SampleConversion, EveryLengthMatchesTheByteWiseReferenceAndStaysInsideItsBuffers) {
  std::mt19937 random(7);
  constexpr size_t kGuard = 32;
  for (unsigned bytes : {3u, 2u}) {
    for (size_t frames = 0; frames <= 70; ++frames) {
      SCOPED_TRACE(testing::Message() << bytes * 8 << "-bit, " << frames << " frames");
      const size_t n = 2 * frames;
      std::vector<uint8_t> wire(n * bytes);
      for (auto& b : wire) b = static_cast<uint8_t>(random());

      std::vector<int32_t> samples(n + kGuard, 0x5A5A5A5A);
      UnpackSubframesToS32(wire.data(), bytes, samples.data(), frames);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(samples[i], ReferenceUnpack(&wire[i * bytes], bytes)) << "sample " << i;
      for (size_t i = n; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0x5A5A5A5A) << "written past the end";

      // The zeroing form converts alike and clears exactly the bytes it read, through the loops
      // of every instruction set this processor runs as well as through the widest.
      std::vector<uint8_t> cleared(wire.size(), 0);
      cleared.resize(wire.size() + kGuard, 0x5A);
      auto expectZeroingAlike = [&](auto unpack) {
        std::vector<uint8_t> handedBack(wire);
        handedBack.resize(wire.size() + kGuard, 0x5A);
        std::vector<int32_t> zeroingSamples(n + kGuard, 0x5A5A5A5A);
        unpack(handedBack.data(), zeroingSamples.data());
        EXPECT_EQ(zeroingSamples, samples);
        EXPECT_EQ(handedBack, cleared);
      };
      expectZeroingAlike([&](uint8_t* packed, int32_t* out) { ZeroingUnpackerFor(bytes)(packed, out, frames); });
      for (int set = 0; set <= static_cast<int>(WidestVectorSet()); ++set) {
        SCOPED_TRACE(testing::Message() << "instruction set " << set);
        expectZeroingAlike([&](uint8_t* packed, int32_t* out) {
          ZeroingUnpackerFor(bytes, static_cast<VectorSet>(set))(packed, out, frames);
        });
      }
      ASSERT_FALSE(HasFailure());

      for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int32_t>(random());
      std::vector<uint8_t> packed(n * bytes + kGuard, 0x5A);
      PackS32ToSubframes(samples.data(), bytes, packed.data(), frames);
      std::vector<uint8_t> expected(n * bytes + kGuard, 0x5A);
      for (size_t i = 0; i < n; ++i) ReferencePack(samples[i], &expected[i * bytes], bytes);
      ASSERT_EQ(packed, expected);
    }
  }
}

TEST(SampleConversion, UnknownSubframeSizesConvertNothing) {
  const uint8_t wire[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32_t samples[2] = {11, 22};
  UnpackSubframesToS32(wire, 4, samples, 1);
  EXPECT_EQ(samples[0], 11);
  EXPECT_EQ(ZeroingUnpackerFor(4), nullptr);
  EXPECT_EQ(ZeroingUnpackerFor(0, VectorSet::Baseline), nullptr);
  uint8_t packed[8] = {};
  PackS32ToSubframes(samples, 1, packed, 1);
  EXPECT_EQ(packed[0], 0);
}
