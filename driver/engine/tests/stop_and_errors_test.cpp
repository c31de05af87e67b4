// Stopping, device errors and transfers that never come back, with the pool checked after each
// test (a leak or a use after free shows there, under the sanitizers).

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/engine/pool_tags.h"
#include "driver/engine/tests/engine_fixture.h"
#include "driver/usb/usb_device_layout.h"
#include "platform/kernel/trace_capture.h"

namespace {

using namespace engine_fixture;

// The counts below add both directions, for example 4 + 10 = 14 transfers retired by a full stop.
constexpr LONG kPlaybackTransfers = 4;  // the default
// This must equal the engine's capture transfer count for any of the in-flight and retired counts
// below to hold.
constexpr LONG kCaptureTransfers = 10;

TEST_F(EngineTest, AStopRetiresEveryTransferSendsNothingMoreAndIdlesTheInterfaces) {
  StartDevice(48000, 256);
  EXPECT_EQ(bus->alternateSetting(kCaptureStreamingInterface), 2);
  EXPECT_EQ(bus->alternateSetting(kPlaybackStreamingInterface), 2);
  Run(20);
  const EngineCounters before = engine->counters();
  // A channel made active just before the stop gives the stop a mask to clear, which the check on
  // the ASIO playback word below sees.
  state->SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 0, true);

  engine->StopStreaming();
  const EngineCounters after = engine->counters();
  EXPECT_FALSE(engine->IsStreaming());
  // Each transfer of both streams retires exactly once during the stop: 4 + 10 = 14.
  EXPECT_EQ(after.transfersRetired - before.transfersRetired, uint64_t{kPlaybackTransfers + kCaptureTransfers});
  EXPECT_EQ(after.playbackFramesSent, before.playbackFramesSent);
  EXPECT_EQ(after.captureFramesReceived, before.captureFramesReceived);
  EXPECT_EQ(state->channelMasks().word(OWNER_ASIO, DIRECTION_PLAYBACK), 0u);
  EXPECT_EQ(bus->alternateSetting(kCaptureStreamingInterface), 0);
  EXPECT_EQ(bus->alternateSetting(kPlaybackStreamingInterface), 0);
  const size_t packets = dac->packets().size();
  // Twenty more milliseconds without transfers leave the DAC's packet count unchanged.
  Run(20);
  EXPECT_EQ(dac->packets().size(), packets);

  // Starting again selects the streaming alternates and streams from fresh records.
  ASSERT_EQ(engine->StartStreaming(), STATUS_SUCCESS);
  EXPECT_EQ(bus->alternateSetting(kCaptureStreamingInterface), 2);
  Run(20);
  EXPECT_GT(engine->counters().playbackFramesSent, after.playbackFramesSent);
}

// A direction to break: the data endpoint whose packets fail, and how many transfers that
// direction keeps in flight.
struct DeviceErrorCase {
  const char* name;
  UCHAR endpoint;
  Direction direction;
  LONG transfers;
};

// Lets gtest print the case's name instead of its bytes.
void PrintTo(const DeviceErrorCase& c, std::ostream* os) { *os << c.name; }

class DeviceErrors : public EngineTest, public ::testing::WithParamInterface<DeviceErrorCase> {};

TEST_P(DeviceErrors, RetireTransfersOneByOneUntilTheNextChannelStartRestartsStreaming) {
  const DeviceErrorCase c = GetParam();
  const Direction other = c.direction == DIRECTION_CAPTURE ? DIRECTION_PLAYBACK : DIRECTION_CAPTURE;
  const LONG otherTransfers = c.direction == DIRECTION_CAPTURE ? kPlaybackTransfers : kCaptureTransfers;
  StartDevice(48000, 256);
  device().setSource(std::make_shared<RampSource>());
  Run(5);

  // A single failed packet retires its transfer instead of resubmitting it, so in flight drops by
  // one: 10 to 9 for capture, 4 to 3 for playback.
  device().failIsoPackets(c.endpoint, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  Run(20);
  EXPECT_EQ(engine->transfersInFlight(c.direction), c.transfers - 1);
  EXPECT_TRUE(engine->TransfersShortOfTarget(c.direction));
  EXPECT_TRUE(engine->running(c.direction));
  EXPECT_FALSE(engine->TransfersShortOfTarget(other));

  // Failing the remaining count (9 or 3) leaves the direction with no transfer, which stops it
  // while the other direction keeps all of its own.
  device().failIsoPackets(c.endpoint, static_cast<unsigned>(c.transfers - 1), USBD_STATUS_DEV_NOT_RESPONDING);
  Run(20);
  EXPECT_EQ(engine->transfersInFlight(c.direction), 0);
  EXPECT_FALSE(engine->running(c.direction));
  // The whole retired count belongs to the broken direction, because the other direction retired
  // none.
  EXPECT_EQ(engine->counters().transfersRetired, static_cast<uint64_t>(c.transfers));
  EXPECT_EQ(engine->transfersInFlight(other), otherTransfers);
  EXPECT_TRUE(engine->IsStreaming()) << "only a channel start notices";

  // The next channel start stops and restarts streaming, and audio flows both ways again.
  ClientBuffer& client = InstallClientRings();
  // A capture channel start restarts streaming whichever direction was broken, after which both
  // directions are back at their full counts.
  StartChannels(OWNER_ASIO, DIRECTION_CAPTURE);
  EXPECT_EQ(engine->transfersInFlight(c.direction), c.transfers);
  EXPECT_TRUE(engine->running(c.direction));
  const EngineCounters restarted = engine->counters();
  std::vector<int32_t> captured;
  Run(50, [&] {
    for (int32_t s : client.Read(2, kChannelRingCapacity)) captured.push_back(s);
  });
  // At 48 frames per millisecond, 50 ms could bring 2400 frames to ring 2; more than 1440 leaves
  // slack for the restart.
  EXPECT_GT(captured.size(), 48u * 30);
  // Playback sends exactly 48 frames per millisecond once restarted: 50 × 48 = 2400.
  EXPECT_EQ(engine->counters().playbackFramesSent - restarted.playbackFramesSent, 48u * 50);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, DeviceErrors,
    ::testing::Values(DeviceErrorCase{"capture", kCaptureDataEndpoint, DIRECTION_CAPTURE, kCaptureTransfers},
                      DeviceErrorCase{"playback", kPlaybackDataEndpoint, DIRECTION_PLAYBACK, kPlaybackTransfers}),
    [](const ::testing::TestParamInfo<DeviceErrorCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AResubmissionTheStackRefusesRetiresThatTransferAndIsCountedInTheStatusBlock) {
  filter = std::make_unique<HoldingFilter>(bus->pdo());
  StartDevice(48000, 256, nullptr, filter->device());
  Run(5);
  // The initial submissions have already passed, so the two refused transfers are resubmissions
  // from completions.
  filter->RefuseCaptureTransfers(2);
  Run(5);

  const EngineCounters counters = engine->counters();
  EXPECT_EQ(counters.resubmitsRefused, 2u);
  EXPECT_EQ(counters.transfersRetired, 2u);
  // Each refused resubmission retires its transfer: 10 − 2 = 8 capture transfers stay in flight,
  // and playback keeps its 4.
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_CAPTURE), kCaptureTransfers - 2);
  EXPECT_TRUE(engine->TransfersShortOfTarget(DIRECTION_CAPTURE));
  EXPECT_EQ(state->statusBlock()->resubmitsRefused, 2u);
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_PLAYBACK), kPlaybackTransfers);
}

// A stop that begins on another processor while a capture completion is inside its callbacks (the
// adapter's notification here) finds the transfer retired, not sent back to the stack.
TEST_F(EngineTest, ACompletionLooksAtTheStopOnceMoreBeforeItResubmits) {
  filter = std::make_unique<HoldingFilter>(bus->pdo());
  StartDevice(48000, 256, nullptr, filter->device());
  Run(5);

  // It is set by the first notification; the stopper thread then calls StopStreaming while that
  // completion is still inside its callback.
  std::atomic<bool> stopNow{false};
  std::thread stopper([&] {
    while (!stopNow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine->StopStreaming();
  });
  struct Inside {
    std::atomic<bool>* stopNow;
    IsoStreamingEngine* engine;
    HoldingFilter* filter;
    bool stopSeen = false;
    uint32_t passedWhenSeen = 0;
  } inside{&stopNow, engine.get(), filter.get()};
  // Only the first call acts, since exchange returns true afterwards. It waits up to ten seconds
  // of real time until no playback transfer is in flight, which shows that the stop has begun. It
  // then notes how many capture transfers have gone down, before its completion can resubmit.
  const auto notified = [](int32_t, int32_t, void* context) {
    auto& in = *static_cast<Inside*>(context);
    if (in.stopNow->exchange(true)) return;
    // The stop cancels the playback transfers first; once they have all retired it has begun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (in.engine->transfersInFlight(DIRECTION_PLAYBACK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    in.stopSeen = in.engine->transfersInFlight(DIRECTION_PLAYBACK) == 0;
    in.passedWhenSeen = in.filter->capturePassed();
  };
  // This entry counts capture frames, as the notification test below compares the same entry with
  // captureFramesReceived.
  ASSERT_TRUE(state->notifications().Register(1, 0, 2, notified, &inside));
  // Virtual time advances only on this thread, one millisecond at a time, until the callback has
  // fired or 20 ms have passed.
  for (int ms = 0; ms < 20 && !stopNow.load(); ++ms) Run(1);
  stopper.join();

  ASSERT_TRUE(inside.stopSeen);
  // An equal count means the completion that hosted the callback retired its transfer instead of
  // sending it down again.
  EXPECT_EQ(filter->capturePassed(), inside.passedWhenSeen) << "resubmitted after the stop had begun";
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_EQ(engine->counters().transfersRetired, uint64_t{kPlaybackTransfers + kCaptureTransfers});
  // The stop's wait was long enough for every transfer to come back, so none was kept as an
  // orphan.
  EXPECT_EQ(engine->counters().transfersAbandoned, 0u);
}

TEST_F(EngineTest, AGoneDeviceRetiresEveryTransferAndAChannelStartCannotStreamAgain) {
  StartDevice(48000, 256);
  Run(5);
  device().unplug();
  Run(5);
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_CAPTURE), 0);
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_PLAYBACK), 0);
  EXPECT_EQ(engine->counters().transfersRetired, uint64_t{kPlaybackTransfers + kCaptureTransfers});

  // The call reports success, but a gone device neither streams again nor keeps the channel bit.
  EXPECT_EQ(state->SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, 0, true), STATUS_SUCCESS);
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_FALSE(state->channelMasks().IsSet(OWNER_ASIO, DIRECTION_CAPTURE, 0));
}

// A stop that gives up on one capture transfer the stack below holds, and a new stream started
// beside it.
class HeldTransfer : public EngineTest {
 protected:
  void HoldOneThroughAStopAndRestart() {
    filter = std::make_unique<HoldingFilter>(bus->pdo());
    StartDevice(48000, 256, nullptr, filter->device());
    Run(5);
    // The next capture transfer that reaches the filter stays there; 2 ms later exactly one is
    // held, and the stop below has to give up on it.
    filter->HoldNextCaptureTransfer();
    Run(2);
    ASSERT_EQ(filter->held(), 1u);

    engine->StopStreaming();
    // The abandoned transfer shows in the engine's counter, in the status block and in exactly one
    // trace line.
    EXPECT_EQ(engine->counters().transfersAbandoned, 1u);
    EXPECT_EQ(state->statusBlock()->transfersAbandoned, 1u);
    EXPECT_EQ(trace.count("still pending after stop, kept"), 1u);

    // Streaming runs again, with a fresh request and a buffer of its own in the orphan's place.
    ASSERT_EQ(engine->StartStreaming(), STATUS_SUCCESS);
    Run(10);
    // All 10 capture transfers are in flight while the old request is still held, each with a
    // request other than the orphan's.
    EXPECT_EQ(engine->transfersInFlight(DIRECTION_CAPTURE), kCaptureTransfers);
  }

  TraceCapture trace;
};

TEST_F(HeldTransfer, CompletedLateAsCancelledTouchesOnlyItsOwnRecord) {
  HoldOneThroughAStopAndRestart();
  const EngineCounters running = engine->counters();
  // Completing the orphan as cancelled leaves the new stream alone: 10 transfers still in flight
  // and exactly 48 × 10 = 480 frames received in 10 ms.
  filter->ReleaseHeld();
  Run(10);
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_CAPTURE), kCaptureTransfers);
  EXPECT_EQ(engine->counters().captureFramesReceived - running.captureFramesReceived, 48u * 10);
  // The next stop frees it.
  engine->StopStreaming();
  // The stop after the late completion frees the orphan's record, so no transfer record remains.
  expectNoBlocksTagged(kTransferContextTag);
  EXPECT_EQ(filter->sharedBuffers(), 0u);
  EXPECT_EQ(trace.count("ASSERT wrong"), 0u);
}

TEST_F(HeldTransfer, PassedDownLateAfterARestartIsWrittenIntoABufferNoNewTransferHas) {
  HoldOneThroughAStopAndRestart();
  ClientBuffer& client = InstallClientRings();
  StartChannels(OWNER_ASIO, DIRECTION_CAPTURE);
  Run(5);
  filter->PassHeldDown();  // the bus serves it in a frame of its own, into the orphan's buffer
  std::vector<int32_t> captured;
  Run(30, [&] {
    for (int32_t s : client.Read(2, kChannelRingCapacity)) captured.push_back(s);
  });

  // No new transfer may go into the buffer that the held request still owns.
  EXPECT_EQ(filter->sharedBuffers(), 0u) << "a transfer went down into the orphan's buffer";
  ASSERT_GT(captured.size(), 48u * 20);
  for (int32_t sample : captured) {
    // kLateWrite fills every byte with 0xE7, so a sample whose top 16 bits are 0xE7E7 came from
    // the late write.
    ASSERT_NE(static_cast<uint32_t>(sample) >> 16, 0xE7E7u) << "the late write reached the capture";
  }
  engine->StopStreaming();
  expectNoBlocksTagged(kTransferContextTag);
  EXPECT_EQ(trace.count("ASSERT wrong"), 0u);
}

TEST_F(HeldTransfer, PassedDownAfterTeardownFindsItsBufferAndFreesWhatItHeldLast) {
  HoldOneThroughAStopAndRestart();
  // The engine is torn down while the orphan is still held, so the orphan is handed its record,
  // its request and the transfer block.
  engine->Teardown();
  EXPECT_EQ(trace.count("left to free themselves"), 1u);
  // The orphan's record, its request and the whole transfer block outlive the engine.
  EXPECT_EQ(pool_hooks::outstanding(kTransferBlockTag).blocks, 1u);
  EXPECT_EQ(pool_hooks::outstanding(kTransferContextTag).blocks, 1u);

  filter->PassHeldDown();  // writes into its buffer (a fault if the block were gone); the bus refuses it
  Run(5);
  // The orphan's completion drops the last reference, which frees the transfer block with the
  // orphan's own record.
  expectNoBlocksTagged(kTransferBlockTag);
  expectNoBlocksTagged(kTransferContextTag);
}

// Each call adds one to the uint64_t passed as context.
void CountCall(int32_t, int32_t, void* context) { ++*static_cast<uint64_t*>(context); }

TEST_F(EngineTest, TheAdaptersNotificationsFireEvery256FramesInBothDirections) {
  StartDevice(48000, 256);
  uint64_t calls[4] = {};
  // The first two entries fire on playback frames and the last two on capture frames, as the
  // expectations below compare them.
  const int32_t entries[4][3] = {{0, 0, 0}, {0, 0, 6}, {1, 0, 2}, {1, 0, 6}};
  for (int e = 0; e < 4; ++e) {
    ASSERT_TRUE(state->notifications().Register(entries[e][0], entries[e][1], entries[e][2], CountCall, &calls[e]));
  }
  Run(500);

  // Counted from the engine's first transfer: nothing was sent or received before Run.
  const EngineCounters counters = engine->counters();
  EXPECT_GT(counters.playbackFramesSent, 48u * 490);
  // One call per whole 256 frames: for example, 24000 frames sent gives 24000 / 256 = 93 calls.
  EXPECT_EQ(calls[0], counters.playbackFramesSent / 256);
  EXPECT_EQ(calls[1], counters.playbackFramesSent / 256);
  EXPECT_EQ(calls[2], counters.captureFramesReceived / 256);
  EXPECT_EQ(calls[3], counters.captureFramesReceived / 256);
}

TEST_F(EngineTest, RestartingAndTearingDownLeavesNoPoolBlock) {
  StartDevice(44100, 128);
  Run(10);
  // The restart builds new streams, which must come back with all 10 capture transfers in flight.
  ASSERT_EQ(state->ApplyBufferSize(256), STATUS_SUCCESS);  // stops, recomputes and starts again
  Run(10);
  EXPECT_EQ(engine->transfersInFlight(DIRECTION_CAPTURE), kCaptureTransfers);
  EXPECT_GT(engine->counters().playbackPeriodsMixed, 0u);

  engine->Teardown();
  engine->Teardown();  // idempotent
  EXPECT_FALSE(engine->IsStreaming());
  // Teardown also releases the configuration descriptor that ReadDescriptors read.
  EXPECT_EQ(usb->descriptors().configuration, nullptr);
  // All four engine tags must be empty: the transfer block, the transfer records, the streams and
  // the routing mix.
  for (ULONG tag : {kTransferBlockTag, kTransferContextTag, kIsoStreamTag, kRoutingMixTag}) expectNoBlocksTagged(tag);
}

}  // namespace
