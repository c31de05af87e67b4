// The host controller's isochronous schedule against the virtual device, on virtual time unless a
// test needs two threads: order, packet sizes, lateness of software and of the controller,
// cancellation, packet errors and unplug.

#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/pnp_requests.h"
#include "platform/usb/tests/bus_test_support.h"

using namespace bus_test;

namespace {

constexpr size_t kCaptureRing = 10;
constexpr size_t kPlaybackRing = 4;
constexpr ULONG kCapturePacket = 294;   // 24-bit capture
constexpr ULONG kPlaybackPacket = 582;

// Frames of the next packet at `rate`, carrying the fraction of a frame forward.
struct Pacing {
  uint32_t rate;
  uint32_t owed = 0;
  uint32_t next() {
    owed += rate;
    const uint32_t frames = owed / 1000;
    owed %= 1000;
    return frames;
  }
};

class HostControllerTest : public UsbBusTest {
 protected:
  // Both streams of the engine's shape at `rate`: 10 capture and 4 playback transfers of one
  // packet each. Capture hears the ramp, playback sends it paced like the device's clock.
  void startRings(uint32_t rate) {
    pipes = startStreaming(rate);
    device.setSource(std::make_shared<RampSource>());
    device.addSink(sink);
    capture = std::make_unique<IsoStream>(pdo(), pipes.capture, true, kCaptureRing, 1, kCapturePacket);
    playback = std::make_unique<IsoStream>(pdo(), pipes.playback, false, kPlaybackRing, 1, kPlaybackPacket);
    playback->fillPacket = [this, pacing = Pacing{rate}](uint8_t* packet) mutable {
      const uint32_t frames = pacing.next();
      for (uint32_t i = 0; i < 2 * frames; ++i)
        putSubframe24(rampSample(sentFrames + i / 2), packet + 3 * i);
      sentFrames += frames;
      return frames * 6;
    };
    capture->submitAll();
    playback->submitAll();
  }

  // Lets every transfer in flight complete without resubmission.
  void drain() {
    capture->stopping = playback->stopping = true;
    advanceFrames(kCaptureRing + 1);
  }

  void TearDown() override {
    capture.reset();
    playback.reset();
    UsbBusTest::TearDown();
  }

  StreamingPipes pipes;
  std::shared_ptr<RampSink> sink = std::make_shared<RampSink>();
  std::unique_ptr<IsoStream> capture;
  std::unique_ptr<IsoStream> playback;
  uint64_t sentFrames = 0;
};

// The frames a stream lost: the gaps between the frames its completions carried.
uint64_t framesSkipped(const std::vector<IsoCompletion>& completions) {
  uint64_t skipped = 0;
  for (size_t i = 1; i < completions.size(); ++i) skipped += completions[i].startFrame - completions[i - 1].startFrame - 1;
  return skipped;
}

}  // namespace

TEST_F(HostControllerTest, ThousandFramesOfCaptureAndPlaybackCompleteInOrderWithThePacketSizesOfTheRate) {
  startRings(44100);
  advanceFrames(1000);
  drain();

  ASSERT_EQ(capture->completions.size(), 1000 + kCaptureRing);
  ASSERT_EQ(playback->completions.size(), 1000 + kPlaybackRing);
  Pacing devicePacing{44100};
  uint64_t capturedFrames = 0;
  for (size_t i = 0; i < capture->completions.size(); ++i) {
    const IsoCompletion& c = capture->completions[i];
    ASSERT_EQ(c.status, STATUS_SUCCESS) << i;
    EXPECT_EQ(c.startFrame, i) << "one frame after another, in submission order";
    EXPECT_EQ(c.transfer, i % kCaptureRing);
    const uint32_t frames = devicePacing.next();
    EXPECT_EQ(c.packets[0].Length, frames * 6) << i;
    if (i < 1000) capturedFrames += frames;
  }
  EXPECT_EQ(capturedFrames, 44100u);
  for (size_t i = 0; i < playback->completions.size(); ++i) {
    EXPECT_EQ(playback->completions[i].status, STATUS_SUCCESS);
    EXPECT_EQ(playback->completions[i].startFrame, i);
  }
  EXPECT_EQ(sink->frames(), sentFrames);
  EXPECT_EQ(sink->wrongFrames(), 0u);
  UsbControllerCounters counters = controller().counters();
  EXPECT_EQ(counters.transfersCompleted, 2000 + kCaptureRing + kPlaybackRing);
  EXPECT_EQ(counters.transfersCancelled, 0u);
  EXPECT_GE(counters.framesServed, 1000 + kCaptureRing);
}

struct LatenessCase {
  unsigned frames;
  uint64_t captureMissed;   // ring of 10
  uint64_t playbackMissed;  // ring of 4
};

void PrintTo(const LatenessCase& c, std::ostream* os) { *os << c.frames << " frames late"; }

class SoftwareStall : public HostControllerTest, public ::testing::WithParamInterface<LatenessCase> {};

// Completions keep their transfers for `frames` frames, then resubmit them all: the queue covers
// as many frames as it holds transfers, and only the frames beyond it are lost.
TEST_P(SoftwareStall, LosesExactlyTheFramesBeyondTheQueue) {
  const LatenessCase c = GetParam();
  startRings(48000);
  advanceFrames(20);
  capture->hold = playback->hold = true;
  advanceFrames(c.frames);
  capture->hold = playback->hold = false;
  capture->resubmitHeld();
  playback->resubmitHeld();
  advanceFrames(20);
  EXPECT_EQ(controller().missedFrames(kCaptureEndpoint), c.captureMissed);
  EXPECT_EQ(controller().missedFrames(kPlaybackEndpoint), c.playbackMissed);
  drain();

  EXPECT_EQ(framesSkipped(capture->completions), c.captureMissed);
  EXPECT_EQ(framesSkipped(playback->completions), c.playbackMissed);
  for (const IsoCompletion& completion : capture->completions) {
    ASSERT_EQ(completion.status, STATUS_SUCCESS);
    // The ADC ran on through the missed frames: each packet holds its own frame's samples.
    EXPECT_EQ(getSubframe24(completion.data.data()), rampSample(48 * completion.startFrame));
  }
  EXPECT_EQ(sink->frames(), sentFrames) << "everything sent was played, in order";
  EXPECT_EQ(sink->wrongFrames(), 0u);
  EXPECT_EQ(sink->silentFrames(), 48 * controller().missedFrames(kPlaybackEndpoint)) << "each missed frame is silence";
}

INSTANTIATE_TEST_SUITE_P(Frames, SoftwareStall,
                         ::testing::Values(LatenessCase{3, 0, 0}, LatenessCase{4, 0, 0}, LatenessCase{9, 0, 5},
                                           LatenessCase{15, 5, 11}));

class LateController : public HostControllerTest, public ::testing::WithParamInterface<LatenessCase> {};

// The controller's thread sleeps through `frames` ticks and then serves the overdue frames at
// once: transfers queued in time fill them; those resubmitted meanwhile were submitted for frames
// already begun, so they fail unaccessed and are resubmitted until the schedule is current.
TEST_P(LateController, ServesOverdueFramesWithTheTransfersQueuedInTime) {
  const LatenessCase c = GetParam();
  startRings(48000);
  advanceFrames(20);
  controller().delayFrameService(c.frames);
  advanceFrames(c.frames + 20);
  EXPECT_EQ(controller().missedFrames(kCaptureEndpoint), c.captureMissed);
  EXPECT_EQ(controller().missedFrames(kPlaybackEndpoint), c.playbackMissed);
  drain();

  for (const auto& [stream, missed] : {std::pair{capture.get(), c.captureMissed}, std::pair{playback.get(), c.playbackMissed}}) {
    uint64_t failed = 0;
    for (size_t i = 0; i < stream->completions.size(); ++i) {
      const IsoCompletion& completion = stream->completions[i];
      EXPECT_EQ(completion.startFrame, i) << "no frame skipped: late frames were given and not accessed";
      if (completion.urbStatus == USBD_STATUS_SUCCESS) continue;
      ++failed;
      EXPECT_EQ(completion.urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
      EXPECT_EQ(completion.status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(completion.packets[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
      EXPECT_EQ(completion.errorCount, 1u);
    }
    EXPECT_EQ(failed, missed);
  }
}

INSTANTIATE_TEST_SUITE_P(Ticks, LateController,
                         ::testing::Values(LatenessCase{3, 0, 0}, LatenessCase{8, 0, 5}, LatenessCase{12, 3, 9}));

TEST_F(HostControllerTest, CancellingEveryQueuedTransferCompletesEachOnceAsCancelled) {
  startRings(48000);
  advanceFrames(5);
  capture->stopping = playback->stopping = true;
  capture->cancelAll();
  playback->cancelAll();
  advanceFrames(20);

  for (IsoStream* stream : {capture.get(), playback.get()}) {
    EXPECT_EQ(stream->inFlight, 0u);
    ASSERT_EQ(stream->completions.size(), 5 + stream->completionsOf.size()) << "5 served, then one per transfer";
    std::vector<unsigned> cancellations(stream->completionsOf.size());
    for (size_t i = 5; i < stream->completions.size(); ++i) {
      const IsoCompletion& completion = stream->completions[i];
      EXPECT_EQ(completion.status, STATUS_CANCELLED);
      EXPECT_EQ(completion.urbStatus, USBD_STATUS_CANCELED);
      EXPECT_EQ(completion.packets[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
      EXPECT_TRUE(completion.cancelFlag);
      ++cancellations[completion.transfer];
    }
    for (unsigned count : cancellations) EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(controller().counters().transfersCancelled, kCaptureRing + kPlaybackRing);
  EXPECT_EQ(controller().missedFrames(kCaptureEndpoint), 0u) << "a cancelled stream is no longer expected";
}

// The machine asleep: no frame, no packet to or from the device; awake, the streams go on from
// the frame where they stopped, with no frame lost, late or played wrong.
TEST_F(HostControllerTest, ASleepingMachineServesNoFrameAndStreamsOnWhenItWakes) {
  startRings(48000);
  advanceFrames(50);
  ASSERT_EQ(KiSendSystemPowerRequest(pdo(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(controller().suspended());
  const UsbControllerCounters before = controller().counters();
  const size_t captured = capture->completions.size();
  const uint64_t played = sink->frames() + sink->silentFrames();

  advanceFrames(500);
  EXPECT_EQ(controller().counters().framesServed, before.framesServed);
  EXPECT_EQ(controller().counters().transfersCompleted, before.transfersCompleted);
  EXPECT_EQ(capture->completions.size(), captured);
  EXPECT_EQ(sink->frames() + sink->silentFrames(), played) << "the DAC heard nothing";

  ASSERT_EQ(KiSendSystemPowerRequest(pdo(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_FALSE(controller().suspended());
  advanceFrames(50);
  EXPECT_EQ(controller().missedFrames(kCaptureEndpoint), 0u);
  EXPECT_EQ(controller().missedFrames(kPlaybackEndpoint), 0u);
  drain();
  EXPECT_EQ(capture->completions.size(), 100 + kCaptureRing);
  EXPECT_EQ(framesSkipped(capture->completions), 0u);
  EXPECT_EQ(framesSkipped(playback->completions), 0u);
  for (const IsoCompletion& completion : capture->completions) EXPECT_EQ(completion.status, STATUS_SUCCESS);
  EXPECT_EQ(sink->frames(), sentFrames);
  EXPECT_EQ(sink->wrongFrames(), 0u);
}

struct PacketErrorCase {
  UCHAR endpoint;
  ULONG packetsPerTransfer;
  USBD_STATUS injected;
  USBD_STATUS urbStatus;  // of the transfer that carried the failing packet
  NTSTATUS irpStatus;
};

void PrintTo(const PacketErrorCase& c, std::ostream* os) {
  *os << "endpoint " << std::hex << unsigned{c.endpoint} << ", " << std::dec << c.packetsPerTransfer << " packets per transfer";
}

class PacketErrors : public UsbBusTest, public ::testing::WithParamInterface<PacketErrorCase> {};

// A controller fails the request only when every packet failed; otherwise the request succeeds
// and ErrorCount with the packet statuses tell which.
TEST_P(PacketErrors, LandInThePacketAndFailTheRequestOnlyWhenNoPacketGotThrough) {
  const PacketErrorCase c = GetParam();
  StreamingPipes pipes = startStreaming(48000);
  const bool in = c.endpoint == kCaptureEndpoint;
  IsoStream stream(pdo(), in ? pipes.capture : pipes.playback, in, 2, c.packetsPerTransfer, in ? kCapturePacket : 288);
  stream.submitAll();
  advanceFrames(2 * c.packetsPerTransfer);
  device.failIsoPackets(c.endpoint, 1, c.injected);
  advanceFrames(4 * c.packetsPerTransfer);
  stream.stopping = true;
  advanceFrames(2 * c.packetsPerTransfer);

  ASSERT_EQ(stream.completions.size(), 8u);
  const IsoCompletion& failed = stream.completions[2];
  EXPECT_EQ(failed.urbStatus, c.urbStatus);
  EXPECT_EQ(failed.status, c.irpStatus);
  EXPECT_EQ(failed.errorCount, 1u);
  EXPECT_EQ(failed.packets[0].Status, c.injected);
  for (size_t p = 1; p < failed.packets.size(); ++p) EXPECT_EQ(failed.packets[p].Status, USBD_STATUS_SUCCESS);
  for (size_t i = 0; i < stream.completions.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(stream.completions[i].status, STATUS_SUCCESS) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PacketErrors,
    ::testing::Values(
        PacketErrorCase{kCaptureEndpoint, 1, USBD_STATUS_XACT_ERROR, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL},
        PacketErrorCase{kPlaybackEndpoint, 1, USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_ISOCH_REQUEST_FAILED,
                        STATUS_UNSUCCESSFUL},
        PacketErrorCase{kCaptureEndpoint, 3, USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_SUCCESS, STATUS_SUCCESS}));

class Unplug : public HostControllerTest, public ::testing::WithParamInterface<bool> {};

// Whether the device noticed first (its next packet says so) or the port did.
TEST_P(Unplug, FailsQueuedAndLaterTransfersAndControlRequestsAsDeviceGone) {
  const bool byDevice = GetParam();
  startRings(48000);
  advanceFrames(10);
  if (byDevice) {
    device.unplug();
    advanceFrames(1);
  } else {
    bus->unplug();
  }

  for (IsoStream* stream : {capture.get(), playback.get()}) {
    EXPECT_EQ(stream->inFlight, 0u) << "everything queued completed, nothing was resubmitted";
    const IsoCompletion& last = stream->completions.back();
    EXPECT_EQ(last.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last.urbStatus, USBD_STATUS_DEVICE_GONE);
  }
  IsoStream late(pdo(), pipes.capture, true, 1, 1, kCapturePacket);
  late.submitAll();
  ASSERT_EQ(late.completions.size(), 1u) << "refused at once";
  EXPECT_EQ(late.completions[0].status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late.completions[0].urbStatus, USBD_STATUS_DEVICE_GONE);

  EXPECT_EQ(sendRate(kPlaybackEndpoint, 48000), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(controller().connected());
}

INSTANTIATE_TEST_SUITE_P(Who, Unplug, ::testing::Bool());

class CancelRace : public UsbBusTestOn<RealClock> {};

// On real time the frame path completes transfers on the clock's thread while this thread
// cancels them: each completes exactly once, served or cancelled (a second completion would stop
// the program with a bug check).
TEST_F(CancelRace, EveryTransferCompletesOnceWhoeverWins) {
  StreamingPipes pipes = startStreaming(48000);
  IsoStream stream(pdo(), pipes.capture, true, kCaptureRing, 1, kCapturePacket);
  stream.stopping = true;
  for (int round = 0; round < 40; ++round) {
    stream.completions.clear();
    stream.completionsOf.assign(kCaptureRing, 0);
    stream.submitAll();
    std::this_thread::sleep_for(std::chrono::microseconds(900 * (round % 13)));
    stream.cancelAll();
    while (stream.inFlight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));

    ASSERT_EQ(stream.completions.size(), kCaptureRing);
    for (unsigned count : stream.completionsOf) EXPECT_EQ(count, 1u);
    for (const IsoCompletion& completion : stream.completions) {
      EXPECT_TRUE(completion.status == STATUS_SUCCESS || completion.status == STATUS_CANCELLED) << completion.status;
    }
  }
  UsbControllerCounters counters = controller().counters();
  EXPECT_EQ(counters.transfersCompleted + counters.transfersCancelled, 40 * kCaptureRing);
}
