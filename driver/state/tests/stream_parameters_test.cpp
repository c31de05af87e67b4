/*
 * Pins what ComputeStreamParameters derives from a rate, a period size and chosen subframe sizes,
 * and how PlaybackPacer, reset with the rate's whole frames and remainder per millisecond, spreads
 * that remainder over transfers.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "driver/state/playback_pacer.h"
#include "driver/state/stream_parameters.h"

// Bytes per frame are two subframes (3 × 2 = 6, 2 × 2 = 4), and 44100 Hz splits into 44 frames per
// ms with remainder 100.
TEST(StreamParameters, DerivedValuesPerRate) {
  struct Case {
    uint32_t rate;
    uint32_t captureSubframe, captureAlt, capturePacket, captureBytesPerFrame;
    uint32_t framesPerMs, remainder;
  };
  const Case cases[] = {
      {44100, 3, 2, 294, 6, 44, 100},
      {48000, 3, 2, 294, 6, 48, 0},
      {96000, 2, 1, 388, 4, 96, 0},
  };
  for (const Case& c : cases) {
    StreamParameters p = ComputeStreamParameters(c.rate, 256, SelectAltSettingsForRate(c.rate));
    EXPECT_EQ(p.playbackSubframeBytes, 3u) << c.rate;
    EXPECT_EQ(p.playbackAltSetting, 2u) << c.rate;
    EXPECT_EQ(p.playbackBytesPerFrame, 6u) << c.rate;
    EXPECT_EQ(p.captureSubframeBytes, c.captureSubframe) << c.rate;
    EXPECT_EQ(p.captureAltSetting, c.captureAlt) << c.rate;
    // Packet bytes follow the alternate setting, not the rate: 294 on alternate 2 at both 44100
    // and 48000 Hz, and 388 on alternate 1.
    EXPECT_EQ(p.capturePacketBytes, c.capturePacket) << c.rate;
    EXPECT_EQ(p.captureBytesPerFrame, c.captureBytesPerFrame) << c.rate;
    EXPECT_EQ(p.framesPerMs, c.framesPerMs) << c.rate;
    EXPECT_EQ(p.frameRemainder, c.remainder) << c.rate;
    EXPECT_EQ(p.notifyPeriodFrames, 256u) << c.rate;
    EXPECT_EQ(p.periodFrames, 256u) << c.rate;
  }
}

TEST(StreamParameters, WireFormatsComeFromTheSelectionNotTheRate) {
  // The engine's fallback: 16-bit capture at 48000 Hz, parameters derived without reselecting.
  StreamParameters p = ComputeStreamParameters(48000, 256, SubframeSizes{.playback = 3, .capture = 2});
  EXPECT_EQ(p.captureAltSetting, 1u);
  EXPECT_EQ(p.capturePacketBytes, 388u);
  EXPECT_EQ(p.captureBytesPerFrame, 4u);
  // A 16-bit playback format would use alternate setting 1.
  EXPECT_EQ(ComputeStreamParameters(48000, 256, SubframeSizes{.playback = 2, .capture = 3}).playbackAltSetting, 1u);
}

TEST(StreamParameters, PeriodCountDoublesForPeriodsShorterThanAPacketPlusSlack) {
  struct Case {
    uint32_t rate, periodFrames, periodCount;
  };
  // Threshold: rate/1000 + (2 when the rate is fractional per ms, else 4).
  const Case cases[] = {
      {48000, 32, 8}, {48000, 48, 8}, {48000, 51, 8}, {48000, 52, 4}, {48000, 64, 4}, {48000, 1024, 4},
      {44100, 32, 8}, {44100, 45, 8}, {44100, 46, 4}, {96000, 99, 8},  {96000, 100, 4},
  };
  // At 48000 Hz the threshold is 48 + 4 = 52, so 51 frames still get 8 periods; at 44100 Hz it is
  // 44 + 2 = 46.
  for (const Case& c : cases) {
    EXPECT_EQ(PeriodCountFor(c.rate, c.periodFrames), c.periodCount) << c.rate << " Hz, " << c.periodFrames;
    EXPECT_EQ(ComputeStreamParameters(c.rate, c.periodFrames, SelectAltSettingsForRate(c.rate)).periodCount,
              c.periodCount);
  }
}

namespace {

// Returns the frame count of each of `count` transfers from a freshly reset pacer.
std::vector<uint32_t> transferFrames(uint32_t rate, size_t count) {
  PlaybackPacer pacer;
  pacer.Reset(rate / 1000, rate % 1000);
  std::vector<uint32_t> frames(count);
  for (uint32_t& f : frames) f = pacer.TakeTransferFrames();
  return frames;
}

}  // namespace

// The remainder of 100 reaches a whole frame after 10 packets, yet the first extra frame lands in
// packet 11, and after that in every 10th packet.
TEST(PlaybackPacer, At44100TheFirstCycleIsElevenPacketsThenTen) {
  std::vector<uint32_t> expected(10, 44);
  expected.push_back(45);
  expected.insert(expected.end(), 9, 44);
  expected.push_back(45);
  expected.insert(expected.end(), 9, 44);
  expected.push_back(45);
  EXPECT_EQ(transferFrames(44100, expected.size()), expected);
}

TEST(PlaybackPacer, ThousandPacketsCarryTheRate) {
  // The extra frame is paid one packet after it is owed, so at 44100 Hz the first second is one
  // frame short and every later second carries exactly the rate.
  struct Case {
    uint32_t rate, firstSecond;
  };
  // At 44100 Hz the first 1000 packets hold extra frames in packets 11, 21, …, 991, which is 99 in
  // all: 44000 + 99 = 44099.
  for (Case c : {Case{44100, 44099}, Case{48000, 48000}, Case{96000, 96000}}) {
    std::vector<uint32_t> frames = transferFrames(c.rate, 5000);
    EXPECT_EQ(std::accumulate(frames.begin(), frames.begin() + 1000, 0u), c.firstSecond) << c.rate;
    for (size_t second = 1; second < 5; ++second) {
      auto begin = frames.begin() + 1000 * second;
      EXPECT_EQ(std::accumulate(begin, begin + 1000, 0u), c.rate) << c.rate << " Hz, second " << second;
    }
  }
}

// precomputedFrames shows what the next TakeTransferFrames returns; Reset recomputes it and
// restarts the cycle, so the 15 earlier transfers do not move the first 45.
TEST(PlaybackPacer, ResetStartsTheCycleAgainAndPrecomputesTheFirstTransfer) {
  PlaybackPacer pacer;
  pacer.Reset(44, 100);
  for (int i = 0; i < 15; ++i) pacer.TakeTransferFrames();
  pacer.Reset(44, 100);
  EXPECT_EQ(pacer.precomputedFrames(), 44u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pacer.TakeTransferFrames(), 44u) << i;
  EXPECT_EQ(pacer.precomputedFrames(), 45u);
  EXPECT_EQ(pacer.TakeTransferFrames(), 45u);
}
