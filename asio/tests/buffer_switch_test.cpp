#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "asio/buffer_thread.h"
#include "asio/channel_ring.h"
#include "asio/tests/asio_fixture.h"

namespace {

// A driver object with buffers at 256 frames, marked started without a buffer thread, so each
// test drives one wake itself as the thread would.
class BufferSwitchTest : public AsioDriverTest {
 protected:
  void prepare(std::vector<ASIOBufferInfo> infos) {
    createInitialised();
    infos_ = std::move(infos);
    ASSERT_EQ(object->createBuffers(infos_.data(), static_cast<int32_t>(infos_.size()), 256, &callbacks), ASE_OK);
    object->started = true;
  }
  void TearDown() override {
    if (object != nullptr) object->started = false;
    AsioDriverTest::TearDown();
  }
  // Fills the first input ring as the kernel would.
  void capture(uint32_t samples, int32_t first = 1) {
    std::vector<int32_t> data(samples);
    std::iota(data.begin(), data.end(), first);
    ASSERT_EQ(ringWrite(object->inputRings[0], data.data(), samples), samples);
  }

  std::vector<ASIOBufferInfo> infos_;
};

TEST_F(BufferSwitchTest, AWakeRunsASwitchForEveryWholeInputBufferAndALateOneDropsThePassedOutputs) {
  prepare({{1, 0, {}}, {0, 0, {}}});
  struct Case {
    uint32_t captured;
    int32_t maxSwitches;
    size_t switches;
    uint32_t outputWritten;  // samples
  };
  const Case cases[] = {
      {.captured = 255, .maxSwitches = 1, .switches = 0, .outputWritten = 0},
      {.captured = 256, .maxSwitches = 1, .switches = 1, .outputWritten = 256},
      {.captured = 768, .maxSwitches = 3, .switches = 3, .outputWritten = 768},
      // Late by a period: the input is caught up, the first output is past its time.
      {.captured = 768, .maxSwitches = 2, .switches = 3, .outputWritten = 512},
      {.captured = 1024, .maxSwitches = 1, .switches = 4, .outputWritten = 256},
  };
  for (const Case& c : cases) {
    ringReset(object->inputRings[0]);
    ringReset(object->outputRings[0]);
    host.switches.clear();
    object->maxSwitchesPerWake = c.maxSwitches;
    capture(c.captured);
    switchLoop();
    EXPECT_EQ(host.switches.size(), c.switches) << c.captured << " captured, " << c.maxSwitches << " a wake";
    EXPECT_EQ(ringFill(object->inputRings[0]), c.captured % 256) << "only a part buffer stays";
    EXPECT_EQ(ringFill(object->outputRings[0]), c.outputWritten) << c.captured << " captured, " << c.maxSwitches;
  }
  EXPECT_NE(object->wakeTime.lo | object->wakeTime.hi, 0u) << "the wake's time is noted";
}

TEST_F(BufferSwitchTest, ABufferWaitingInTheOutputRingAtEveryWakeForATenthOfASecondIsDroppedOnce) {
  prepare({{1, 0, {}}, {0, 0, {}}});
  object->sampleRate = 48000;  // a tenth of a second: 18 wakes of 256 frames
  std::vector<int32_t> period(256);
  // One wake, then the mix taking a period from the output ring; the output ring's fill between.
  const auto wakeThenMix = [&] {
    capture(256);
    switchLoop();
    const uint32_t fill = ringFill(object->outputRings[0]);
    ringRead(object->outputRings[0], period.data(), 256);
    return fill;
  };
  // A mix that comes before the wake now and then leaves a buffer waiting at that wake only.
  for (int i = 0; i < 40; ++i) {
    const bool mixCameLate = i % 5 < 3;
    if (mixCameLate) ringWrite(object->outputRings[0], period.data(), 256);
    EXPECT_EQ(wakeThenMix(), mixCameLate ? 512u : 256u) << "nothing dropped at wake " << i;
    if (mixCameLate) ringRead(object->outputRings[0], period.data(), 256);
  }
  // A buffer that waits at every wake (the pre-roll met the first mix late) adds a buffer of
  // delay for good unless one output is left out.
  ringWrite(object->outputRings[0], period.data(), 256);
  int wakes = 1;
  while (wakeThenMix() == 512 && wakes < 100) ++wakes;
  EXPECT_EQ(wakes, 18);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(wakeThenMix(), 256u) << "steady, nothing more dropped";
  EXPECT_EQ(host.switches.size(), 40u + 18u + 40u) << "the host had every switch";
}

TEST_F(BufferSwitchTest, SwitchesAlternateHalvesMoveTheOutputHalfAndFillTheInputHalf) {
  prepare({{1, 0, {}}, {0, 0, {}}});
  auto* input = static_cast<int32_t*>(infos_[0].buffers[0]);
  auto* output = static_cast<int32_t*>(infos_[1].buffers[0]);
  for (int i = 0; i < 512; ++i) output[i] = 1000 + i;  // both halves, as the host filled them
  object->maxSwitchesPerWake = 2;
  capture(512);
  switchLoop();
  EXPECT_EQ(host.switches, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(input[0], 1);
  EXPECT_EQ(input[256], 257) << "the second switch filled half 1";
  std::vector<int32_t> played(512);
  ASSERT_EQ(ringRead(object->outputRings[0], played.data(), 512), 512u);
  EXPECT_EQ(played[0], 1000);
  EXPECT_EQ(played[511], 1511);
  EXPECT_EQ(object->samplePosition, 512);
}

TEST_F(BufferSwitchTest, ShortInputZeroesTheWholeHalf) {
  prepare({{1, 0, {}}});
  auto* input = static_cast<int32_t*>(infos_[0].buffers[0]);
  for (int i = 0; i < 256; ++i) input[i] = -1;
  capture(100);
  oneBufferSwitch();
  EXPECT_EQ(std::count(input, input + 256, 0), 256);
  EXPECT_EQ(ringFill(object->inputRings[0]), 0u) << "the short input was taken all the same";
}

TEST_F(BufferSwitchTest, WithoutInputsTheFrameCounterPacesTheSwitchesAndIsTakenWhole) {
  prepare({{0, 0, {}}});
  status()->clientFrameCounter = 700;
  object->maxSwitchesPerWake = 1;
  switchLoop();
  EXPECT_EQ(host.switches.size(), 2u) << "a wake late by a period";
  EXPECT_EQ(status()->clientFrameCounter, 0u) << "the other 188 samples are not carried over";
}

TEST_F(BufferSwitchTest, AThousandSwitchesAdvanceTheSamplePositionAndTheHostGetsTimeInfoWhenItAsked) {
  host.supportsTimeInfo = 1;
  prepare({{0, 0, {}}});
  for (int i = 0; i < 1000; ++i) oneBufferSwitch();
  EXPECT_EQ(object->samplePosition, 256000);
  EXPECT_EQ(host.switches.front(), 100) << "bufferSwitchTimeInfo with half 0";
  EXPECT_EQ(host.switches.back(), 101);
  EXPECT_EQ(object->asioTime.timeInfo.samplePosition.lo, 256000u);
}

TEST_F(BufferSwitchTest, AWakeSeeingAnotherBufferSizeStopsTheStream) {
  prepare({{1, 0, {}}});
  devices[0]->audio().state.ApplyBufferSize(128);
  capture(512);
  wakeCheck();
  EXPECT_FALSE(object->started);
  EXPECT_TRUE(host.switches.empty());
}

TEST_F(BufferSwitchTest, TheThreadStartsAndEndsWithTheStream) {
  prepare({{1, 0, {}}, {0, 0, {}}});
  object->started = false;
  // Enough switches per wake to cover the frames of one millisecond.
  struct Case {
    int32_t buffer;
    double rate;
    int32_t switches;
  };
  for (const Case c : {Case{256, 48000, 1}, Case{32, 48000, 2}, Case{32, 96000, 3}, Case{64, 96000, 2},
                       Case{128, 96000, 1}}) {
    asioProcess().globalBufferSize = c.buffer;
    object->sampleRate = c.rate;
    ASSERT_EQ(object->start(), ASE_OK);
    EXPECT_TRUE(bufferThreadRunning());
    EXPECT_EQ(object->maxSwitchesPerWake, c.switches) << c.buffer << " at " << c.rate;
    EXPECT_EQ(object->stop(), ASE_OK);
    EXPECT_FALSE(bufferThreadRunning());
  }
  EXPECT_EQ(object->stop(), ASE_OK) << "a second stop finds nothing to end";
}

}  // namespace
