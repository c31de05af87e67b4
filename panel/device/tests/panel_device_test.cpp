/*
 * Exercises the PanelDevice accessors against the scripted driver. It checks that every setter
 * changes exactly one word of the freshly read block and that failed reads and out-of-range
 * arguments write nothing. It also checks that the rate-change notices match what the driver kept
 * and that a buffer size reaches the pipe only when accepted. The last tests run with the device
 * list released and with no driver at all.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/device/panel_device.h"
#include "panel/device/tests/scripted_driver_test.h"
#include "panel/device/volume_words.h"
#include "panel/pipe/tests/test_pipe_server.h"

namespace {

TEST_F(ScriptedDriverTest, ASettingChangesOnlyItsWordOfTheBlockJustRead) {
  struct Change {
    const char* what;
    bool (*apply)();
    size_t word;
    int32_t value;
  };
  // Expected words follow volumeWordOf and the word layout: -40.5 dB is trunc(-81) * 128 = -10368
  // at word 11 (input right), and 12 dB is 24 * 128 = 3072 at word 6 (output left).
  const Change changes[] = {
      {"input right volume", [] { return PanelDevice::setVolume(1, 1, volumeWordOf(-40.5)); }, 11, -10368},
      {"output left volume", [] { return PanelDevice::setVolume(0, 0, volumeWordOf(12)); }, 6, 3072},
      {"output mute", [] { return PanelDevice::setMute(0, true); }, 4, 1},
      {"input mute off", [] { return PanelDevice::setMute(1, false); }, 8, 0},
      {"USB buffer", [] { return PanelDevice::setUsbBuffer(7); }, 2, 7},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // The snapshot is retaken each round, because each change becomes the next round's stored
    // block.
    const MixerSettings before = stored;
    written.clear();
    ASSERT_TRUE(change.apply());
    ASSERT_EQ(written.size(), 1u);
    // All 78 words are compared, so a write that shifted or overwrote a neighbouring word fails
    // here.
    for (size_t i = 0; i < 78; ++i) {
      EXPECT_EQ(written[0].word(i), i == change.word ? change.value : before.word(i)) << "word " << i;
    }
  }
  EXPECT_EQ(PanelDevice::getVolume(1, 1), -10368.0);
  // decibelsOf(-10368) is (-10368 / 128) * 0.5 = -81 * 0.5 = -40.5.
  EXPECT_EQ(decibelsOf(static_cast<int32_t>(PanelDevice::getVolume(1, 1))), -40.5);
  EXPECT_TRUE(PanelDevice::getMute(0));
  EXPECT_FALSE(PanelDevice::getMute(1));
  EXPECT_EQ(PanelDevice::getUsbBuffer(), 7);
  EXPECT_EQ(PanelDevice::getSampleRate(), 48000.0);
}

TEST_F(ScriptedDriverTest, AFailedReadWritesNothing) {
  // With every read refused, each setter must stop before writing, and getUsbBuffer falls back to
  // 0.
  failReads = true;
  EXPECT_FALSE(PanelDevice::setMute(0, true));
  EXPECT_FALSE(PanelDevice::setUsbBuffer(3));
  EXPECT_FALSE(PanelDevice::setVolume(0, 1, -256));
  EXPECT_FALSE(PanelDevice::setSampleRate(96000));
  EXPECT_TRUE(written.empty()) << "a stale copy would put back what others changed";
  EXPECT_EQ(PanelDevice::getUsbBuffer(), 0);
}

TEST_F(ScriptedDriverTest, OutOfRangeArgumentsWriteNothing) {
  // Direction 2, channel -1 and direction 5 are all refused before any read or write.
  EXPECT_FALSE(PanelDevice::setVolume(2, 0, 0));
  EXPECT_FALSE(PanelDevice::setVolume(0, -1, 0));
  EXPECT_FALSE(PanelDevice::setMute(5, true));
  EXPECT_TRUE(written.empty());
  // 1e12 is clamped to INT16_MAX instead of wrapping on conversion.
  ASSERT_TRUE(PanelDevice::setVolume(0, 0, 1e12));
  EXPECT_EQ(stored.unit16Volume[0], 32767) << "a volume word is the device's signed 16-bit value";
}

TEST_F(ScriptedDriverTest, TheAdapterHearsTheEndOfARateChangeOnlyWhenTheDriverTookIt) {
  using general_command::AdapterRateChangeBegin;
  using general_command::AdapterRateChangeEnd;
  // With the rate kept, the block is written with 96000 but the reread still shows 48000, so only
  // the begin notice goes out and the call fails.
  keepRate = true;
  EXPECT_FALSE(PanelDevice::setSampleRate(96000));
  EXPECT_EQ(notices, (std::vector<Notice>{{AdapterRateChangeBegin, 48000, 96000}}));
  EXPECT_EQ(written.back().sampleRate, 96000);

  notices.clear();
  keepRate = false;
  EXPECT_TRUE(PanelDevice::setSampleRate(44100));
  // The end notice leaves the old-rate field at 0 and carries only the new rate.
  EXPECT_EQ(notices, (std::vector<Notice>{{AdapterRateChangeBegin, 48000, 44100}, {AdapterRateChangeEnd, 0, 44100}}));
  EXPECT_EQ(PanelDevice::getSampleRate(), 44100.0);
}

TEST_F(ScriptedDriverTest, OnlyABufferSizeTheDriverTookIsAnnouncedOnThePipe) {
  TestPipeServer server;
  EXPECT_TRUE(PanelDevice::setLatency(1024));
  EXPECT_EQ(PanelDevice::getLatency(), 1024u);
  // The refused size sends nothing, so the second pipe message is END.
  EXPECT_FALSE(PanelDevice::setLatency(16)) << "refused below 32 frames";
  EXPECT_EQ(PanelDevice::getLatency(), 1024u);
  ASSERT_TRUE(sendPipeMessage("END"));
  // Each pipe message arrives padded with NULs to 20 bytes: "lc1024" plus 14, and "END" plus 17.
  EXPECT_EQ(server.messages(2), (std::vector<std::string>{"lc1024" + std::string(14, '\0'),
                                                          "END" + std::string(17, '\0')}));
}

TEST_F(ScriptedDriverTest, AfterReleaseNothingIsReadOrWritten) {
  PanelDevice::releaseDevice();
  EXPECT_EQ(PanelDevice::deviceList, nullptr);
  // Clearing the log after the release isolates the requests made by the calls below.
  log.clear();
  EXPECT_EQ(PanelDevice::getVolume(0, 0), 0.0);
  EXPECT_EQ(PanelDevice::getSampleRate(), 0.0);
  EXPECT_EQ(PanelDevice::getUsbBuffer(), 0);
  EXPECT_FALSE(PanelDevice::getMute(1));
  EXPECT_EQ(PanelDevice::getLatency(), 0u);
  EXPECT_FALSE(PanelDevice::setUsbBuffer(3));
  EXPECT_FALSE(PanelDevice::setVolume(0, 0, 0));
  EXPECT_FALSE(PanelDevice::setMute(0, true));
  EXPECT_FALSE(PanelDevice::setSampleRate(44100));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(written.empty());
}

class NoDeviceTest : public InProcessWin32Test {};

TEST_F(NoDeviceTest, ABufferSizeWithoutADeviceIsRefusedAndNotAnnounced) {
  TestPipeServer server;
  // With no driver to take the size, nothing but END reaches the pipe.
  EXPECT_FALSE(PanelDevice::setLatency(1024));
  ASSERT_TRUE(sendPipeMessage("END"));
  EXPECT_EQ(server.messages(1), (std::vector<std::string>{"END" + std::string(17, '\0')}));
}

}  // namespace
