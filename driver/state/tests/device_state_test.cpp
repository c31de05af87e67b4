/*
 * Exercises DeviceState against RecordingPorts, which log every USB request, streaming call and
 * settings save as one text line, so each test asserts the exact sequence the state issued. The
 * fixture builds the state on those ports and points the ports back at the state, so a recorded
 * stop can drop every channel mask. All tests run inside a local client process whose events the
 * state can hold and signal. AdapterRing and ClientRing supply small kernel and shared rings that
 * tests install into the state's ring tables, fill with one element, and then check for clearing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/state/device_state.h"
#include "driver/state/pool_tags.h"
#include "driver/state/shared_access.h"
#include "driver/state/tests/recording_ports.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

using Log = std::vector<std::string>;

class DeviceStateTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // RecordingPorts::StopStreaming clears the state's channel masks through this pointer. Without
    // it, a recorded stop would leave channels marked active, and the tests that check which masks
    // survive a stop would prove nothing.
    ports.state = &state;
  }
  void TearDown() override {
    // Runs before the base TearDown, so the blocks, shared pages and event references taken since
    // Start are released by the time the base class runs.
    state.Teardown();
    PoolCheckedTest::TearDown();
  }

  // Started at 48000 Hz, 256 frames, 4 transfers, streaming; the log starts empty.
  void StartWithDefaults() {
    // A failing ASSERT here returns only from this helper, not from the calling test.
    ASSERT_EQ(state.Start(MixerSettings::defaults()), STATUS_SUCCESS);
    // Drops Start's own requests and saves, so each test's log holds only what it caused.
    ports.forget();
  }

  // Reads the block as the shared settings hold it now, after sanitising, not as it was last
  // passed in.
  MixerSettings current() const { return state.settings().Load(); }
  void Apply(const MixerSettings& block) {
    // Clears the log and saves first, so afterwards they hold only this block's effects; the next
    // Apply discards them.
    ports.forget();
    state.ApplyMixerSettings(block);
  }
  StatusBlock& status() { return *state.statusBlock(); }

  // A period's worth of non-zero bytes in the ring, so clearing and resetting can be seen.
  static void FillOneElement(Ring ring) {
    // Fills with 0x5A, so a zero byte found later can only come from a clear.
    std::vector<uint8_t> element(ring.elementBytes(), 0x5A);
    ASSERT_EQ(ring.write(element.data(), 1), 1u);
  }
  static bool ClearedAndReset(Ring ring) {
    // Every byte of every element must be zero. For the 4-element ring of 8-byte elements that is
    // 32 bytes.
    for (uint32_t i = 0; i < ring.capacity() * ring.elementBytes(); ++i) {
      if (ring.elements()[i] != 0) return false;
    }
    // Besides holding no elements, the next write must land on the first element, so the indexes
    // went back to the start rather than merely meeting.
    return ring.filled() == 0 && ring.peekWrite(1).first == ring.elements();
  }

  // An event of the client process that the state signals through one of its slots.
  HANDLE ClientEventIn(EventSlot slot) {
    // The event is created through the client's handle table, so the state is given a handle valid
    // only in that process, as a client's would be.
    HANDLE handle = client->handles().createEvent(false, false);
    // EXPECT rather than ASSERT, so the handle is still returned when the slot refuses it.
    EXPECT_EQ(state.events().SetEventSlot(slot, handle), STATUS_SUCCESS);
    return handle;
  }
  uint64_t SetsOf(HANDLE handle) {
    uint64_t count = 0;
    // Reading the 8-byte counter behind the event's descriptor takes the number of sets since the
    // last read. A short or failed read counts as no sets.
    if (read(client->handles().lookup(handle)->fd, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

  RecordingPorts ports;
  // Declared after ports, so the ports exist when the state is constructed from them.
  DeviceState state{ports.ports()};
  std::shared_ptr<LocalProcess> client = std::make_shared<LocalProcess>();
  // Keeps the client current for the fixture's lifetime, so handles created by the tests resolve
  // in it.
  CurrentProcessScope inClient{client};
};

// A kernel ring of the adapter: 4 elements of 2 interleaved channels.
struct AdapterRing {
  // Four 8-byte elements over 2 channels need 32 bytes, exactly the eight int32 values of storage.
  AdapterRing() { EXPECT_TRUE(Ring::initKernel(header, reinterpret_cast<uint8_t*>(storage), 4, 8, 2)); }
  // Dereferences without a check; the constructor's EXPECT reports a failed init.
  Ring ring() { return *Ring::ofKernel(header); }
  KernelRingHeader header{};
  int32_t storage[8] = {};
};

// A streaming client's mono ring laid into a shared buffer.
struct ClientRing {
  // A 64-byte header followed by 8 elements of 4 bytes fills the 96-byte buffer exactly.
  ClientRing() { EXPECT_TRUE(Ring::initShared(header(), 64, 8, 4)); }
  RingHeader& header() { return *reinterpret_cast<RingHeader*>(bytes); }
  // One past the buffer's last byte, the bound that shared ring views are checked against.
  const void* end() const { return bytes + sizeof bytes; }
  Ring ring() { return *Ring::ofShared(header(), end()); }
  // alignas(8) keeps the RingHeader cast at the buffer start aligned.
  alignas(8) uint8_t bytes[64 + 8 * 4] = {};
};

}  // namespace

// Each stream word is one the state refuses: 88200 Hz, 2000 frames and 12 transfers. Start falls
// back to 48000 Hz, 256 frames and 4 transfers, but keeps the stored unit, panel and route words.
TEST_F(DeviceStateTest, AStoredBlockWithInvalidStreamWordsStartsAtTheDefaultsAndSendsEveryUnitValue) {
  MixerSettings stored = MixerSettings::defaults();
  stored.sampleRate = 88200;
  stored.bufferFrames = 2000;
  stored.playbackTransfers = 12;
  stored.unit16Volume[0] = -2560;
  stored.unit16Mute[1] = 1;
  stored.unit14Mute[0] = 1;
  stored.unit14Volume[1] = -256;
  stored.panelWord3 = 77;

  ASSERT_EQ(state.Start(stored), STATUS_SUCCESS);

  // Unit values go out in word order after the rate. unit16Volume[0] goes to channel 1, and -2560
  // as 16 bits is 0xF600. unit14Volume[1] goes to channel 2, and -256 is 0xFF00. panelWord3 sends
  // no request.
  EXPECT_EQ(ports.log, (Log{"rate out 48000", "rate in 48000", "save",  // the rate, with its buffer size
                            "volume 16 1 0xF600", "mute 16 1", "mute 14 1", "volume 14 2 0xFF00",
                            "stop", "start", "save",  // the transfer count, then the block
                            "start"}));
  EXPECT_EQ(state.currentRate(), 48000u);
  EXPECT_EQ(state.periodFrames(), 256u);
  EXPECT_EQ(state.playbackTransfers(), 4u);
  EXPECT_EQ(status().periodFrames, 256u);
  EXPECT_EQ(status().currentRate, 48000u);
  EXPECT_EQ(status().playbackTransfers, 4u);
  EXPECT_EQ(status().metersEnabled, 1u);
  EXPECT_EQ(status().clientPrimeCount, 0);
  EXPECT_EQ(status().spareWord, 0u);

  MixerSettings expected = stored;
  expected.sampleRate = 48000;
  expected.bufferFrames = 256;
  expected.playbackTransfers = 4;
  // startMarker is the one word Start sets that the stored block did not carry.
  expected.startMarker = 1;
  EXPECT_EQ(current(), expected);
  // Every save on the way, the rate step's included, carries the stored volumes and routes.
  ASSERT_EQ(ports.saved.size(), 2u);
  // The first save comes from the rate step, yet it already carries the final block, stored
  // volumes included.
  EXPECT_EQ(ports.saved.front(), expected);
  EXPECT_EQ(ports.saved.back(), expected);
  // Default 256-frame periods give a 4-element playback period ring.
  EXPECT_EQ(state.periodRings().ring(DIRECTION_PLAYBACK)->capacity(), 4u);
}

TEST_F(DeviceStateTest, StartAtNinetySixKilohertzSelectsSixteenBitCaptureBeforeSendingTheRate) {
  MixerSettings stored = MixerSettings::defaults();
  stored.sampleRate = 96000;
  ASSERT_EQ(state.Start(stored), STATUS_SUCCESS);
  // Both endpoints get 96000 here. By contrast, SetSampleRate(96000) from a running 48000 without
  // a prior selection sends only the playback rate.
  EXPECT_EQ(ports.log[0], "rate out 96000");
  EXPECT_EQ(ports.log[1], "rate in 96000");
  // The capture packet size follows the selection Start made for 96000 Hz.
  EXPECT_EQ(state.streamParameters().capturePacketBytes, 388u);
}

TEST_F(DeviceStateTest, StartThatCannotAllocateLeavesNothingBehind) {
  struct Case {
    unsigned failingAllocation;  // status block, loopback storage, period rings
    NTSTATUS status;
  };
  // Each case fails one of Start's three allocations, in the order given in the field comment.
  // Every allocation before the failing one must be undone.
  for (Case c : {Case{1, STATUS_INSUFFICIENT_RESOURCES}, Case{2, STATUS_INSUFFICIENT_RESOURCES}, Case{3, STATUS_NO_MEMORY}}) {
    ports.forget();
    pool_hooks::failNthAllocation(c.failingAllocation);
    EXPECT_EQ(state.Start(MixerSettings::defaults()), c.status) << c.failingAllocation;
    EXPECT_FALSE(state.started());
    EXPECT_TRUE(ports.log.empty()) << "nothing reached the device";
    // No blocks of either tag remain, so allocations that succeeded before the failure were freed.
    EXPECT_EQ(pool_hooks::outstanding(kLoopbackTag).blocks + pool_hooks::outstanding(kPeriodRingTag).blocks, 0u);
    expectNoSharedPagesLeft();
  }
  pool_hooks::clearFailures();
  // After the failures the same object still starts. A second Start on a started state is refused
  // with STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_EQ(state.Start(MixerSettings::defaults()), STATUS_SUCCESS);
  EXPECT_EQ(state.Start(MixerSettings::defaults()), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DeviceStateTest, TeardownReturnsEverythingStartAllocated) {
  StartWithDefaults();
  ClientEventIn(EventSlot::BufferSwitch);
  state.Teardown();
  EXPECT_FALSE(state.started());
  EXPECT_FALSE(state.periodRings().ring(DIRECTION_CAPTURE));
  EXPECT_FALSE(state.events().holdsEvent(EventSlot::BufferSwitch));
  // The event-object tag counts the reference the BufferSwitch slot took, so it too must be gone.
  for (ULONG tag : {kLoopbackTag, kPeriodRingTag, KiPoolTag("ObEv")}) expectNoBlocksTagged(tag);
  expectNoSharedPagesLeft();
}

TEST_F(DeviceStateTest, ApplyBufferSizeClampsStoresAndSizesThePeriodRings) {
  StartWithDefaults();
  struct Case {
    uint32_t requested, stored, periodCount;
  };
  // At 48000 Hz, periods below 52 frames need eight of them.
  for (Case c : {Case{16, 32, 8}, Case{4096, 1024, 4}, Case{48, 48, 8}, Case{52, 52, 4}, Case{256, 256, 4}}) {
    ports.forget();
    ASSERT_EQ(state.ApplyBufferSize(c.requested), STATUS_SUCCESS);
    // Every size change, clamped or not, stops streaming, saves the block and restarts.
    EXPECT_EQ(ports.log, (Log{"stop", "save", "start"})) << c.requested;
    EXPECT_EQ(state.periodFrames(), c.stored);
    EXPECT_EQ(status().periodFrames, c.stored);
    EXPECT_EQ(current().bufferFrames, static_cast<int32_t>(c.stored));
    EXPECT_EQ(ports.saved.back().bufferFrames, static_cast<int32_t>(c.stored));
    auto ring = state.periodRings().ring(DIRECTION_CAPTURE);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->capacity(), c.periodCount) << c.requested;
    EXPECT_EQ(ring->elementBytes(), c.stored * 8);
  }
}

TEST_F(DeviceStateTest, ApplyBufferSizeKeepsChannelsRunningAndResetsTheAdapterRingsOfRunningChannels) {
  StartWithDefaults();
  AdapterRing running, idle, clientOwned;
  state.rings().InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_PLAYBACK, 0), &running.header);
  state.rings().InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_PLAYBACK, 1), &idle.header);
  state.rings().InstallWdmRing(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 0), &clientOwned.header);
  for (AdapterRing* r : {&running, &idle, &clientOwned}) FillOneElement(r->ring());
  state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 0, true);
  state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 0, true);
  state.SetChannelActive(OWNER_WDM_B, DIRECTION_CAPTURE, 1, true);
  // Taken before the change. The recorded stop clears every mask, so equality afterwards means
  // ApplyBufferSize put them back.
  const ChannelMasks::Snapshot before = state.channelMasks().Save();

  ASSERT_EQ(state.ApplyBufferSize(128), STATUS_SUCCESS);

  EXPECT_EQ(state.channelMasks().Save(), before);
  // Only the ring of a running WDM_A channel is emptied and flagged for reset. The idle channel's
  // and the ASIO owner's rings keep their element.
  EXPECT_EQ(running.ring().filled(), 0u);
  EXPECT_EQ(running.header.resetFlag, 1u);
  EXPECT_EQ(idle.ring().filled(), 1u);
  EXPECT_EQ(clientOwned.ring().filled(), 1u) << "only owners 0 and 1 get their rings reset";
}

TEST_F(DeviceStateTest, ApplyBufferSizeWithoutPoolLeavesNoPeriodRings) {
  StartWithDefaults();
  pool_hooks::failTag(kPeriodRingTag);
  // The period-ring allocation fails, yet the device sees the same stop, save and start, and the
  // period is already stored. The state is left with no period rings rather than the old ones.
  EXPECT_EQ(state.ApplyBufferSize(64), STATUS_NO_MEMORY);
  EXPECT_FALSE(state.periodRings().ring(DIRECTION_CAPTURE));
  EXPECT_EQ(state.streamParameters().periodFrames, 64u);
  EXPECT_EQ(ports.log, (Log{"stop", "save", "start"}));
}

TEST_F(DeviceStateTest, UnitRequestsGoOutInWordOrderWithTheSixteenBitValue) {
  StartWithDefaults();
  MixerSettings block = current();
  block.unit16Mute[1] = 1;
  Apply(block);
  // Both mute words change: two requests for the unit's master channel, word 4 first.
  block.unit16Mute[0] = 1;
  block.unit16Mute[1] = 0;
  Apply(block);
  EXPECT_EQ(ports.log, (Log{"mute 16 1", "mute 16 0", "save"}));

  struct Case {
    size_t word;
    int32_t value;
    const char* request;
  };
  // Volume words send their low 16 bits: -2560 goes as 0xF600, to channel 1 for word 6 and channel
  // 2 for words 7 and 11. Mute words 8 and 9 both reach unit 14 and send 1 for any non-zero value,
  // 5 and -1 alike, yet each word is stored as given.
  const Case cases[] = {
      {6, 0x0100, "volume 16 1 0x0100"},
      {7, -2560, "volume 16 2 0xF600"},
      {11, -2560, "volume 14 2 0xF600"},
      {8, 5, "mute 14 1"},
      {9, -1, "mute 14 1"},
  };
  for (const Case& c : cases) {
    const MixerSettings before = current();
    MixerSettings changed = before;
    changed.setWord(c.word, c.value);
    Apply(changed);
    EXPECT_EQ(ports.log, (Log{c.request, "save"})) << "word " << c.word;
    EXPECT_EQ(current().word(c.word), c.value);
    // Restores the starting block, so each case changes one word from the same values. The next
    // Apply forgets this one's requests.
    Apply(before);
  }
}

TEST_F(DeviceStateTest, VolumeWordsBeyondSixteenBitsAreSentAndStoredAtTheNearestEnd) {
  StartWithDefaults();
  MixerSettings block = current();
  block.unit16Volume[0] = 0xF600;  // an unsigned reading of -10 dB is still out of range
  block.unit14Volume[1] = -40000;
  Apply(block);
  // 0xF600 read as int32 is 62976, above 32767, so it is sent and stored as 0x7FFF. -40000 clamps
  // to -32768, sent as 0x8000.
  EXPECT_EQ(ports.log, (Log{"volume 16 1 0x7FFF", "volume 14 2 0x8000", "save"}));
  EXPECT_EQ(current().unit16Volume[0], 32767);
  EXPECT_EQ(current().unit14Volume[1], -32768);

  // Asking again for the same out-of-range word is no change.
  Apply(block);
  // The stored word is already 32767 and the repeated 62976 clamps to the same value, so only the
  // save remains.
  EXPECT_EQ(ports.log, (Log{"save"}));
}

TEST_F(DeviceStateTest, ABlockChangingEverythingRunsItsRequestsInOrder) {
  StartWithDefaults();
  // An active client channel, so the test can check that the stops inside the block keep it
  // running.
  state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, 0, true);
  const ChannelMasks::Snapshot running = state.channelMasks().Save();
  MixerSettings block = current();
  block.unit16Volume[0] = 0x0100;
  block.unit14Mute[1] = 1;
  block.playbackTransfers = 6;
  block.sampleRate = 44100;

  Apply(block);

  EXPECT_EQ(ports.log, (Log{"volume 16 1 0x0100", "mute 14 1",
                            "stop", "start",                                   // transfer count
                            "rate out 44100", "rate in 44100", "stop", "save", "start",  // rate, buffer
                            "save"}));
  EXPECT_EQ(state.channelMasks().Save(), running) << "the client's channel runs on";
  EXPECT_EQ(state.playbackTransfers(), 6u);
  EXPECT_EQ(status().playbackTransfers, 6u);
  EXPECT_EQ(status().currentRate, 44100u);
  // 44100 / 1000 truncated is 44.
  EXPECT_EQ(state.streamParameters().framesPerMs, 44u);
  EXPECT_EQ(current(), block);
  EXPECT_EQ(ports.saved.back(), block);
}

TEST_F(DeviceStateTest, OutOfRangeStreamWordsInABlockBecomeWhatIsInForce) {
  StartWithDefaults();
  MixerSettings block = current();
  block.sampleRate = 44100;
  block.playbackTransfers = 6;
  // The first Apply puts 44100 Hz and 6 transfers in force.
  Apply(block);

  block.sampleRate = 88200;      // unsupported: 48000
  block.playbackTransfers = 12;  // out of range: 4
  block.bufferFrames = 5000;     // only SetBufferSize changes the period
  Apply(block);

  // The refused rate and transfer count come out as 48000 and 4, not the 44100 and 6 in force
  // before. bufferFrames keeps the period of 256.
  EXPECT_EQ(current().sampleRate, 48000);
  EXPECT_EQ(current().playbackTransfers, 4);
  EXPECT_EQ(current().bufferFrames, 256);
  EXPECT_EQ(state.currentRate(), 48000u);
  EXPECT_EQ(state.periodFrames(), 256u);
}

TEST_F(DeviceStateTest, RouteEntriesAreSanitisedAndDecideRoutingActive) {
  StartWithDefaults();
  struct Case {
    const char* what;
    RouteEntry given;
    RouteEntry stored;
    int32_t mixVirtual34;
    uint32_t routingActive;
  };
  // Owner 5 or -1 in word 2 zeroes words 0 and 2. Target channel 2 zeroes words 0 and 4. Negative
  // words 1, 3 and 5 become 0 while word 6 keeps -3. In these cases routingActive is 1 only when
  // word 0 or word 1 survives, or mixVirtual34 is set.
  const Case cases[] = {
      {"target owner 5", {1, 0, 5, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0}, 0, 0},
      {"target owner -1", {1, 0, -1, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0}, 0, 0},
      {"target channel 2", {1, 0, 2, 0, 2, 0, 0}, {0, 0, 2, 0, 0, 0, 0}, 0, 0},
      {"negative words 1, 3, 5", {0, -1, 1, -7, 1, -2, -3}, {0, 0, 1, 0, 1, 0, -3}, 0, 0},
      {"valid route", {1, 0, 2, 4, 1, 1, 9}, {1, 0, 2, 4, 1, 1, 9}, 0, 1},
      {"capture from loopback", {0, 1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}, 0, 1},
      {"virtual mix only", {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 1, 1},
  };
  for (const Case& c : cases) {
    MixerSettings block = current();
    block.routes[3] = c.given;
    block.mixVirtual34 = c.mixVirtual34;
    Apply(block);
    const RouteEntry stored = state.settings().route(3);
    // Compares all seven words byte for byte, so any word left unsanitised fails the case.
    EXPECT_EQ(std::memcmp(&stored, &c.stored, sizeof stored), 0) << c.what;
    EXPECT_EQ(status().routingActive, c.routingActive) << c.what;
  }
}

TEST_F(DeviceStateTest, EffectiveRateAnswersTheCurrentRateUnlessAnotherSupportedRateCanBeTaken) {
  StartWithDefaults();
  struct Case {
    uint32_t requested;
    bool channelActive;
    uint32_t answer;
  };
  // 0 and the refused 22050 answer the current 48000. 96000 and 44100 are taken while no channel
  // runs, but one active channel keeps 48000.
  const Case cases[] = {
      {0, false, 48000},     {48000, false, 48000}, {22050, false, 48000},
      {96000, false, 96000}, {44100, false, 44100}, {96000, true, 48000},
  };
  for (const Case& c : cases) {
    // Starts each case with no channel active, so only the case's flag decides.
    state.channelMasks().ClearAll();
    if (c.channelActive) state.channelMasks().Set(OWNER_WDM_B, DIRECTION_CAPTURE, 1);
    EXPECT_EQ(state.EffectiveRate(c.requested), c.answer) << c.requested << (c.channelActive ? " while active" : "");
  }
}

TEST_F(DeviceStateTest, FirstChannelStartsStreamingWithTheRateWhenItIsOff) {
  StartWithDefaults();
  ports.streaming = false;  // stopped by a client
  ASSERT_EQ(state.SetChannelActive(OWNER_WDM_B, DIRECTION_CAPTURE, 0, true), STATUS_SUCCESS);
  // The first channel, with streaming off, sends the rate to both endpoints, saves, starts
  // streaming, then clears period progress.
  EXPECT_EQ(ports.log, (Log{"rate out 48000", "rate in 48000", "save", "start", "clear progress"}));
  EXPECT_TRUE(state.channelMasks().IsSet(OWNER_WDM_B, DIRECTION_CAPTURE, 0));

  ports.forget();
  state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 1, true);
  EXPECT_TRUE(ports.log.empty()) << "streaming already runs for the first channel";
}

TEST_F(DeviceStateTest, AChannelDoesNotStayActiveWhenStreamingCannotStart) {
  StartWithDefaults();
  ports.streaming = false;
  ports.startSucceeds = false;
  state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 1, true);
  // The same sequence as a successful start. Because StartStreaming fails, the channel bit does
  // not stay set.
  EXPECT_EQ(ports.log, (Log{"rate out 48000", "rate in 48000", "save", "start", "clear progress"}));
  EXPECT_FALSE(state.AnyChannelActive());
}

TEST_F(DeviceStateTest, AStreamShortOfTransfersIsRestartedByTheNextChannelStart) {
  StartWithDefaults();
  state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 0, true);
  ports.forget();
  // Capture transfers report short of target, so the next channel start stops streaming and runs
  // the whole start sequence again.
  ports.shortOfTarget[DIRECTION_CAPTURE] = true;
  state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, 1, true);
  EXPECT_EQ(ports.log, (Log{"stop", "rate out 48000", "rate in 48000", "save", "start", "clear progress"}));
  EXPECT_FALSE(state.channelMasks().IsSet(OWNER_WDM_A, DIRECTION_PLAYBACK, 0)) << "the stop dropped it";
  EXPECT_TRUE(state.channelMasks().IsSet(OWNER_ASIO, DIRECTION_CAPTURE, 1));
}

TEST_F(DeviceStateTest, StartingAClientChannelClearsItsRingAndWakesTheClient) {
  StartWithDefaults();
  ClientRing ring;
  FillOneElement(ring.ring());
  state.rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0), &ring.header(), ring.end());
  HANDLE bufferSwitch = ClientEventIn(EventSlot::BufferSwitch);
  // The counter and the loopback write index are moved away from zero, so resetting them shows.
  StoreShared(status().clientFrameCounter, 777u);
  state.loopback().AdvanceWriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0);

  state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, 0, true);

  EXPECT_TRUE(ClearedAndReset(ring.ring()));
  EXPECT_EQ(status().clientFrameCounter, 0u);
  // BufferSwitch is set exactly once, telling the client its ring was emptied.
  EXPECT_EQ(SetsOf(bufferSwitch), 1u);
  EXPECT_EQ(state.loopback().WriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0), 0u);
}

TEST_F(DeviceStateTest, StoppingTheLastChannelClearsTheBuffersButLeavesStreamingRunning) {
  StartWithDefaults();
  state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 0, true);
  for (Direction d : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) FillOneElement(*state.periodRings().ring(d));
  // Marks one loopback sample and one write index, so clearing the loopback storage shows.
  state.loopback().Slot(OWNER_ASIO, 1, 3)[5] = 1234;
  state.loopback().AdvanceWriteIndex(OWNER_INPUT, DIRECTION_CAPTURE, 1);
  ports.forget();

  state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 0, false);

  // Only period progress is cleared; no stop reaches the engine, so streaming stays on.
  EXPECT_EQ(ports.log, (Log{"clear progress"}));
  EXPECT_TRUE(ports.streaming);
  EXPECT_FALSE(state.AnyChannelActive());
  for (Direction d : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) EXPECT_TRUE(ClearedAndReset(*state.periodRings().ring(d)));
  EXPECT_EQ(state.loopback().Slot(OWNER_ASIO, 1, 3)[5], 0);
  EXPECT_EQ(state.loopback().WriteIndex(OWNER_INPUT, DIRECTION_CAPTURE, 1), 0u);
}

TEST_F(DeviceStateTest, StoppingOneOfSeveralChannelsKeepsThePeriodsAClientIsStillPriming) {
  StartWithDefaults();
  struct Case {
    int32_t primeCount;
    bool playbackRingCleared;
  };
  // With no client priming, stopping WDM_A empties the playback period ring. With a prime count of
  // 3 it keeps its period.
  for (Case c : {Case{0, true}, Case{3, false}}) {
    state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 0, true);
    state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 1, true);
    for (Direction d : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) FillOneElement(*state.periodRings().ring(d));
    StoreShared(status().clientPrimeCount, c.primeCount);
    ports.forget();

    state.SetChannelActive(OWNER_WDM_A, DIRECTION_PLAYBACK, 1, false);

    // The ASIO channel still runs, so no request reaches the device.
    EXPECT_TRUE(ports.log.empty()) << c.primeCount;
    EXPECT_EQ(state.periodRings().ring(DIRECTION_PLAYBACK)->filled() == 0, c.playbackRingCleared) << c.primeCount;
    EXPECT_EQ(state.periodRings().ring(DIRECTION_CAPTURE)->filled(), 1u) << "the other direction keeps its periods";
    // Stops the ASIO channel too, emptying both rings, so the next case starts with no channel
    // active.
    state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 0, false);
  }
}

TEST_F(DeviceStateTest, ARefusedRateKeepsTheCurrentRateAndStillSignalsTheRateChange) {
  StartWithDefaults();
  HANDLE rateChange = ClientEventIn(EventSlot::RateChange);
  ports.captureRateStatus = STATUS_UNSUCCESSFUL;

  // An unforced change sends both rates. The capture refusal returns STATUS_DEVICE_DATA_ERROR with
  // no stop or save, and 48000 stays in force.
  EXPECT_EQ(state.SetSampleRate(44100, 0, false), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(ports.log, (Log{"rate out 44100", "rate in 44100"}));
  EXPECT_EQ(state.currentRate(), 48000u);
  EXPECT_EQ(status().currentRate, 48000u);
  // The rate-change event is set even though the change failed.
  EXPECT_EQ(SetsOf(rateChange), 1u);

  // Through the settings: the block keeps the rate in force, so asking again is a change again.
  MixerSettings block = current();
  block.sampleRate = 44100;
  Apply(block);
  EXPECT_EQ(current().sampleRate, 48000);
  ports.captureRateStatus = STATUS_SUCCESS;
  Apply(block);
  // Only the second Apply's log remains. The accepted rate stops, saves and starts, then the block
  // is saved.
  EXPECT_EQ(ports.log, (Log{"rate out 44100", "rate in 44100", "stop", "save", "start", "save"}));
  EXPECT_EQ(current().sampleRate, 44100);
  // SetsOf took the earlier count, so these are one set per Apply: the refused one and the
  // accepted one.
  EXPECT_EQ(SetsOf(rateChange), 2u);
}

TEST_F(DeviceStateTest, AForcedRateIsStoredEvenWhenTheDeviceRefusesIt) {
  StartWithDefaults();
  HANDLE rateChange = ClientEventIn(EventSlot::RateChange);
  ports.playbackRateStatus = STATUS_DEVICE_NOT_CONNECTED;

  // The forced path stops first. The playback refusal ends the sending before any capture rate,
  // yet streaming restarts and 44100 and format 7 are stored.
  EXPECT_EQ(state.SetSampleRate(44100, 7, true), STATUS_DEVICE_DATA_ERROR);

  EXPECT_EQ(ports.log, (Log{"stop", "rate out 44100", "start"}));
  EXPECT_EQ(state.currentRate(), 44100u);
  EXPECT_EQ(status().currentRate, 44100u);
  EXPECT_EQ(current().sampleRate, 44100);
  EXPECT_EQ(state.pendingFormat(), 7);
  // framesPerMs is 44100 / 1000 truncated, 44.
  EXPECT_EQ(state.streamParameters().framesPerMs, 44u) << "derived values follow the rate in force";
  EXPECT_EQ(SetsOf(rateChange), 1u);

  ports.forget();
  EXPECT_EQ(state.SetSampleRate(44100, 0, true), STATUS_SUCCESS);
  EXPECT_EQ(ports.log, (Log{"stop", "start"})) << "forcing the same rate only restarts streaming";
}

TEST_F(DeviceStateTest, TheCaptureEndpointTakesNinetySixKilohertzOnlyWithSixteenBitCapture) {
  StartWithDefaults();
  EXPECT_EQ(state.SetSampleRate(96000, 0, false), STATUS_SUCCESS);
  // From 48000 with no selection made, only the playback endpoint gets 96000. The capture subframe
  // size becomes 2 after the change.
  EXPECT_EQ(ports.log, (Log{"rate out 96000", "stop", "save", "start"}));
  EXPECT_EQ(state.subframeSizes().capture, 2u) << "reselected with the new rate";

  ASSERT_EQ(state.SetSampleRate(48000, 0, false), STATUS_SUCCESS);
  state.SelectAltSettingsForRate(96000);  // as a client's rate request does first
  ports.forget();
  EXPECT_EQ(state.SetSampleRate(96000, 0, true), STATUS_SUCCESS);
  // With the selection made first, forcing 96000 reaches both endpoints.
  EXPECT_EQ(ports.log, (Log{"stop", "rate out 96000", "rate in 96000", "save", "start"}));
}

TEST_F(DeviceStateTest, ValuesOutOfRangeAreRefusedWithoutSideEffects) {
  // Before Start, a channel start reports success yet marks nothing.
  EXPECT_EQ(state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, 0, true), STATUS_SUCCESS) << "before start";
  EXPECT_FALSE(state.AnyChannelActive());
  StartWithDefaults();
  // 22050 is refused even when forced. Channel 32 lies past a 32-bit mask word.
  EXPECT_EQ(state.SetSampleRate(22050, 0, true), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(state.SetChannelActive(kStreamOwnerCount, DIRECTION_PLAYBACK, 0, true), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(state.SetChannelActive(OWNER_ASIO, kDirectionCount, 0, true), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, 32, true), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(ports.log.empty());
  EXPECT_EQ(state.currentRate(), 48000u);
  EXPECT_FALSE(state.AnyChannelActive());
}

TEST_F(DeviceStateTest, LeavingCaptureFromLoopbackEmptiesThatCaptureRing) {
  StartWithDefaults();
  AdapterRing adapterRing;
  ClientRing clientRing;
  state.rings().InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_CAPTURE, 1), &adapterRing.header);
  state.rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0), &clientRing.header(),
                                  clientRing.end());
  MixerSettings block = current();
  block.routes[routeEntryIndex(OWNER_WDM_A, 1)].captureFromLoopback = 1;
  block.routes[routeEntryIndex(OWNER_ASIO, 0)].captureFromLoopback = 1;
  // The rings are filled after this Apply, so only the later Applies' clearing is measured.
  Apply(block);
  FillOneElement(adapterRing.ring());
  FillOneElement(clientRing.ring());

  block.routes[routeEntryIndex(OWNER_WDM_A, 1)].captureFromLoopback = 1;  // unchanged: kept
  block.routes[routeEntryIndex(OWNER_ASIO, 0)].captureFromLoopback = 0;
  // Only the entry going from 1 to 0 has its capture ring emptied. The client ring is cleared,
  // while the adapter ring keeps its element.
  Apply(block);
  EXPECT_EQ(adapterRing.ring().filled(), 1u);
  EXPECT_TRUE(ClearedAndReset(clientRing.ring()));

  block.routes[routeEntryIndex(OWNER_WDM_A, 1)].captureFromLoopback = 0;
  Apply(block);
  // Turning the adapter entry off in turn empties its ring.
  EXPECT_TRUE(ClearedAndReset(adapterRing.ring()));
}

TEST_F(DeviceStateTest, SwitchingAVirtualMixEmptiesThePlaybackRingOnlyWhenNoPhysicalChannelPlays) {
  StartWithDefaults();
  struct Case {
    bool playing;
    bool cleared;
  };
  for (Case c : {Case{false, true}, Case{true, false}}) {
    // In the playing case, WDM_B playback channel 1 stays active across the Apply.
    if (c.playing) state.SetChannelActive(OWNER_WDM_B, DIRECTION_PLAYBACK, 1, true);
    FillOneElement(*state.periodRings().ring(DIRECTION_PLAYBACK));
    MixerSettings block = current();
    // Toggling makes the word differ from the current block in every case.
    block.mixVirtual12 = !block.mixVirtual12;
    Apply(block);
    EXPECT_EQ(state.periodRings().ring(DIRECTION_PLAYBACK)->filled() == 0, c.cleared) << c.playing;
    EXPECT_EQ(state.channelMasks().IsSet(OWNER_WDM_B, DIRECTION_PLAYBACK, 1), c.playing);
    // Empties both rings, so the next case starts from empty rings.
    state.periodRings().ClearAndResetBoth();
  }
}

TEST_F(DeviceStateTest, ApplyingSettingsClearsThePeaks) {
  StartWithDefaults();
  StoreShared(status().outputPeak[1], uint8_t{90});
  StoreShared(status().inputPeak[0], uint8_t{12});
  // Re-applying the unchanged block sends no unit request, only the save, yet it still zeroes the
  // peaks.
  Apply(current());
  EXPECT_EQ(ports.log, (Log{"save"}));
  EXPECT_EQ(status().outputPeak[1], 0);
  EXPECT_EQ(status().inputPeak[0], 0);
}
