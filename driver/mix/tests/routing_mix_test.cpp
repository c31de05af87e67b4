#include "driver/mix/routing_mix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "driver/mix/tests/mix_fixture.h"
#include "driver/state/shared_access.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/guarded_memory.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

using namespace mix_fixture;

using Samples = std::vector<int32_t>;

constexpr uint32_t kFrames = 32;  // the smallest period

Samples Stereo(uint32_t frames, int32_t left, int32_t right) {
  Samples samples(size_t{frames} * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[2 * i] = left;
    samples[2 * i + 1] = right;
  }
  return samples;
}

Samples Mono(uint32_t n, int32_t value) { return Samples(n, value); }

// Distinct samples per frame and channel, so a sample from the wrong place shows.
Samples Ramp(uint32_t frames, int32_t base) {
  Samples samples(size_t{frames} * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[2 * i] = base + static_cast<int32_t>(i) * 256;
    samples[2 * i + 1] = -base - static_cast<int32_t>(i) * 256;
  }
  return samples;
}

Samples Channel(const Samples& frames, uint32_t channel) {
  Samples samples;
  for (size_t i = channel; i < frames.size(); i += 2) samples.push_back(frames[i]);
  return samples;
}

Samples Concat(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A started device (48000 Hz, 32-frame periods) on the recording stand-in and its mix. The
// client process owns the buffer-switch event.
class RoutingMixTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    device_.emplace(48000, kFrames);
    ASSERT_EQ(device_->started, STATUS_SUCCESS);
    mix_.emplace(state());
  }
  void TearDown() override {
    mix_.reset();
    device_.reset();
    PoolCheckedTest::TearDown();
  }

  DeviceState& state() { return device_->state; }
  StatusBlock& status() { return *state().statusBlock(); }
  void Start(uint32_t owner, uint32_t direction, uint32_t channel) { device_->Start(owner, direction, channel); }
  void Stop(uint32_t owner, uint32_t direction, uint32_t channel) {
    state().SetChannelActive(owner, direction, channel, false);
  }
  template <typename Change>
  void ChangeSettings(Change change) {
    device_->ChangeSettings(change);
  }

  void Install(AdapterRing& ring, uint32_t owner, uint32_t direction, std::initializer_list<uint32_t> channels) {
    for (uint32_t channel : channels)
      state().rings().InstallWdmRing(RingTableIndex(owner, direction, channel), &ring.header);
  }
  void Install(ClientBuffer& buffer, uint32_t ring, uint32_t direction, uint32_t channel) {
    state().rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, direction, channel), &buffer.header(ring),
                                      buffer.end());
  }

  void Distribute(const Samples& period, bool streamExists = true) {
    AtDispatchLevel dispatch;
    mix_->DistributeCapturePeriod(period.data(), streamExists);
  }
  void Mix(bool streamExists = true) {
    AtDispatchLevel dispatch;
    mix_->MixPlaybackPeriod(streamExists);
  }
  // The element the playback mix produced, as the engine takes it.
  Samples Output() {
    Ring ring = *state().periodRings().ring(DIRECTION_PLAYBACK);
    Samples period(size_t{kFrames} * 2);
    EXPECT_EQ(ring.read(period.data(), 1), 1u) << "no period produced";
    return period;
  }
  Samples MixAndTake() {
    Mix();
    return Output();
  }
  Samples LoopbackSlot(uint32_t owner, uint32_t channel, uint32_t slot) {
    const int32_t* samples = state().loopback().Slot(owner, channel, slot);
    return Samples(samples, samples + kFrames);
  }

  std::optional<StartedState> device_;
  std::optional<RoutingMix> mix_;
};

}  // namespace

TEST_F(RoutingMixTest, OwnersAtFullScaleSaturateInsteadOfWrapping) {
  AdapterRing owner0(128, 2);
  ClientBuffer client(2);
  Install(owner0, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  Install(client, 0, DIRECTION_PLAYBACK, 0);
  Install(client, 1, DIRECTION_PLAYBACK, 1);
  for (uint32_t owner : {OWNER_WDM_A, OWNER_ASIO}) {
    Start(owner, DIRECTION_PLAYBACK, 0);
    Start(owner, DIRECTION_PLAYBACK, 1);
  }
  owner0.Write(Stereo(kFrames, INT32_MAX, INT32_MIN));
  client.Write(0, Mono(kFrames, INT32_MAX));
  client.Write(1, Mono(kFrames, -1));

  EXPECT_EQ(MixAndTake(), Stereo(kFrames, INT32_MAX, INT32_MIN));
  EXPECT_EQ(owner0.ring().filled(), 0u);
  EXPECT_EQ(client.ring(0).filled(), 0u);
  EXPECT_EQ(client.ring(1).filled(), 0u);
}

// An adapter owner plays whole periods only; the streaming client plays what it has.
TEST_F(RoutingMixTest, AnAdapterOwnerShortOfAPeriodIsSilentAndKeepsItsRing) {
  AdapterRing owner0(128, 2), owner1(128, 2);
  ClientBuffer client(1);
  Install(owner0, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  Install(owner1, OWNER_WDM_B, DIRECTION_PLAYBACK, {0, 1});
  Install(client, 0, DIRECTION_PLAYBACK, 0);
  for (uint32_t owner : {OWNER_WDM_A, OWNER_WDM_B}) {
    Start(owner, DIRECTION_PLAYBACK, 0);
    Start(owner, DIRECTION_PLAYBACK, 1);
  }
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  owner0.Write(Stereo(kFrames - 1, 1000, 2000));
  owner1.Write(Stereo(kFrames, 5, 6));
  client.Write(0, Mono(kFrames / 2, 7));

  Samples expected = Stereo(kFrames, 5, 6);
  for (uint32_t i = 0; i < kFrames / 2; ++i) expected[2 * i] += 7;
  EXPECT_EQ(MixAndTake(), expected);
  EXPECT_EQ(owner0.ring().filled(), kFrames - 1);
  EXPECT_EQ(owner1.ring().filled(), 0u);
  EXPECT_EQ(client.ring(0).filled(), 0u);
}

TEST_F(RoutingMixTest, CaptureReachesTheClientsRingsAndAnInterleavedAdapterRingOnceWhole) {
  AdapterRing owner0(128, 2);
  ClientBuffer client(2);
  Install(owner0, OWNER_WDM_A, DIRECTION_CAPTURE, {0, 1});
  Install(client, 0, DIRECTION_CAPTURE, 0);
  Install(client, 1, DIRECTION_CAPTURE, 1);
  Start(OWNER_ASIO, DIRECTION_CAPTURE, 0);
  Start(OWNER_ASIO, DIRECTION_CAPTURE, 1);

  // With only its first channel running, the adapter's frames are never complete.
  Start(OWNER_WDM_A, DIRECTION_CAPTURE, 0);
  Distribute(Ramp(kFrames, 0x100000));
  EXPECT_EQ(owner0.ring().filled(), 0u);

  Start(OWNER_WDM_A, DIRECTION_CAPTURE, 1);
  const Samples period = Ramp(kFrames, 0x200000);
  Distribute(period);
  EXPECT_EQ(owner0.Read(kFrames), period) << "committed by its last channel, interleaved";
  for (uint32_t c = 0; c < 2; ++c) {
    EXPECT_EQ(client.Read(c, 2 * kFrames), Concat(Channel(Ramp(kFrames, 0x100000), c), Channel(period, c))) << c;
  }

  // The two channels from different sources: each lands in its place of the frames.
  ChangeSettings([](MixerSettings& s) { s.routes[routeEntryIndex(OWNER_WDM_A, 0)].captureFromLoopback = 1; });
  Distribute(period);
  Samples expected = period;
  for (uint32_t i = 0; i < kFrames; ++i) expected[2 * i] = 0;  // nothing was routed there
  EXPECT_EQ(owner0.Read(2 * kFrames), expected);
}

// Rings hold whole periods, but a reader that falls behind leaves less: what fits is written
// through the ring's end, unread frames are never overwritten, and the rest is dropped.
TEST_F(RoutingMixTest, CaptureWrapsAtTheRingsEndAndNeverOverwritesUnreadFrames) {
  AdapterRing owner1(64, 2);  // two periods
  Install(owner1, OWNER_WDM_B, DIRECTION_CAPTURE, {0, 1});
  Start(OWNER_WDM_B, DIRECTION_CAPTURE, 0);
  Start(OWNER_WDM_B, DIRECTION_CAPTURE, 1);
  owner1.Write(Stereo(48, 0, 0));
  owner1.Read(48);  // the next period starts 16 frames before the end

  const Samples a = Ramp(kFrames, 0x10000), b = Ramp(kFrames, 0x20000), c = Ramp(kFrames, 0x30000);
  Distribute(a);
  Distribute(b);
  Distribute(c);  // no room
  EXPECT_EQ(owner1.ring().filled(), 64u);
  EXPECT_EQ(owner1.Read(kFrames), a);
  const Samples d = Ramp(kFrames, 0x40000);
  Distribute(d);
  EXPECT_EQ(owner1.Read(2 * kFrames), Concat(b, d));
}

// Owner 0's left channel is routed into the client's left loopback, which the client's left
// capture channel reads instead of the input.
TEST_F(RoutingMixTest, PlaybackRoutedIntoALoopbackIsCapturedAPeriodLaterAndTheSlotIsHeardOnce) {
  AdapterRing owner0(256, 2);
  ClientBuffer client(1);
  Install(owner0, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  Install(client, 0, DIRECTION_CAPTURE, 0);
  ChangeSettings([](MixerSettings& s) {
    s.routes[routeEntryIndex(OWNER_WDM_A, 0)] = RouteEntry{1, 0, OWNER_ASIO, 0, 0, 0, 0};
    s.routes[routeEntryIndex(OWNER_ASIO, 0)].captureFromLoopback = 1;
  });
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 0);
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 1);
  Start(OWNER_ASIO, DIRECTION_CAPTURE, 0);
  const Samples a = Ramp(kFrames, 0x1000), b = Ramp(kFrames, 0x2000);
  owner0.Write(a);
  owner0.Write(b);
  const Samples input = Stereo(kFrames, 77, 88);

  Distribute(input);  // nothing routed yet
  EXPECT_EQ(client.Read(0, kFrames), Mono(kFrames, 0));
  EXPECT_EQ(MixAndTake(), a);
  Distribute(input);
  EXPECT_EQ(client.Read(0, kFrames), Channel(a, 0));
  EXPECT_EQ(LoopbackSlot(OWNER_ASIO, 0, 0), Mono(kFrames, 0)) << "the slot read is cleared";

  // Exclusive: gone from the output, still in the loopback.
  ChangeSettings([](MixerSettings& s) { s.routes[routeEntryIndex(OWNER_WDM_A, 0)].routeExclusive = 1; });
  const Samples out = MixAndTake();
  EXPECT_EQ(Channel(out, 0), Mono(kFrames, 0));
  EXPECT_EQ(Channel(out, 1), Channel(b, 1));
  Distribute(input);
  EXPECT_EQ(client.Read(0, kFrames), Channel(b, 0));
}

// The input's left channel is routed into owner 1's right loopback, and so is owner 0's right
// playback channel: both add there, and owner 1's right capture channel hears the sum. The
// capture ring is mono, so each channel's registration publishes it.
TEST_F(RoutingMixTest, InputRoutesAddIntoALoopbackWithThePlaybackRoutedThere) {
  AdapterRing owner0(128, 2), owner1Right(128, 1);
  Install(owner0, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  Install(owner1Right, OWNER_WDM_B, DIRECTION_CAPTURE, {1});
  ChangeSettings([](MixerSettings& s) {
    s.routes[routeEntryIndex(OWNER_INPUT, 0)] = RouteEntry{1, 0, OWNER_WDM_B, 0, 1, 0, 0};
    s.routes[routeEntryIndex(OWNER_WDM_A, 1)] = RouteEntry{1, 0, OWNER_WDM_B, 0, 1, 0, 0};
    s.routes[routeEntryIndex(OWNER_WDM_B, 1)].captureFromLoopback = 1;
  });
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 1);
  Start(OWNER_WDM_B, DIRECTION_CAPTURE, 1);
  owner0.Write(Stereo(kFrames, 0, 5));

  Distribute(Stereo(kFrames, 100, -1));  // hears the empty slot, then the input is routed
  Mix();                                 // owner 0 adds into the same slot
  Distribute(Stereo(kFrames, 300, -1));
  Distribute(Stereo(kFrames, 500, -1));  // no playback in between: the input alone
  EXPECT_EQ(owner1Right.Read(3 * kFrames), Concat(Concat(Mono(kFrames, 0), Mono(kFrames, 105)), Mono(kFrames, 300)));
}

TEST_F(RoutingMixTest, VirtualMixesAddVirtualChannelsIntoTheOutputReadingEachRingOnce) {
  AdapterRing physical(128, 2), virtual23(128, 2);
  ClientBuffer client(2);
  Install(physical, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  state().rings().InstallWdmRing(2, &virtual23.header);
  state().rings().InstallWdmRing(3, &virtual23.header);
  Install(client, 0, DIRECTION_PLAYBACK, 4);
  Install(client, 1, DIRECTION_PLAYBACK, 5);
  ChangeSettings([](MixerSettings& s) {
    s.mixVirtual12 = 1;
    s.mixVirtual34 = 1;
  });
  for (uint32_t channel : {0u, 1u, 2u, 3u}) Start(OWNER_WDM_A, DIRECTION_PLAYBACK, channel);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 4);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 5);
  physical.Write(Stereo(kFrames, 1, 2));
  virtual23.Write(Stereo(2 * kFrames, 10, 20));
  client.Write(0, Mono(kFrames, 100));
  client.Write(1, Mono(kFrames, 200));

  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 111, 222));
  EXPECT_EQ(virtual23.ring().filled(), kFrames) << "two channels of one ring, one period read";

  // Without physical channels the first virtual source is copied and every later one added,
  // whichever virtual mix it comes from.
  Stop(OWNER_WDM_A, DIRECTION_PLAYBACK, 0);
  Stop(OWNER_WDM_A, DIRECTION_PLAYBACK, 1);
  client.Write(0, Mono(kFrames, 100));
  client.Write(1, Mono(kFrames, 200));
  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 110, 220));

  // A virtual source short of a period plays what it has and is read that far.
  ChangeSettings([](MixerSettings& s) { s.mixVirtual34 = 0; });
  virtual23.Write(Stereo(kFrames / 2, 10, 20));
  Samples expected = Stereo(kFrames, 0, 0);
  for (uint32_t i = 0; i < kFrames / 2; ++i) {
    expected[2 * i] = 10;
    expected[2 * i + 1] = 20;
  }
  EXPECT_EQ(MixAndTake(), expected);
  EXPECT_EQ(virtual23.ring().filled(), 0u);
}

// Entries past the route table (the client's base-4 channels) leave a virtual source in.
TEST_F(RoutingMixTest, RouteEntriesDecideWhichVirtualSourcesAreLeftOut) {
  ClientBuffer client(2);
  Install(client, 0, DIRECTION_PLAYBACK, 2);
  Install(client, 1, DIRECTION_PLAYBACK, 4);
  ChangeSettings([](MixerSettings& s) {
    s.mixVirtual12 = 1;
    s.mixVirtual34 = 1;
    // Entry 2 * 2 + 2 = 6 is the input's left entry: exclusive, it leaves virtual channel 2 out.
    s.routes[routeEntryIndex(OWNER_INPUT, 0)] = RouteEntry{1, 0, OWNER_WDM_A, 0, 0, 1, 0};
  });
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 2);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 4);
  client.Write(0, Mono(kFrames, 3));
  client.Write(1, Mono(kFrames, 4));
  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 4, 0));
  EXPECT_EQ(client.ring(0).filled(), 0u) << "left out, still read";
}

TEST_F(RoutingMixTest, MetersShowTheTopBitsOfEachChannelOnlyWhileEnabled) {
  ClientBuffer client(2);
  Install(client, 0, DIRECTION_PLAYBACK, 0);
  Install(client, 1, DIRECTION_PLAYBACK, 1);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 1);
  Samples input = Stereo(kFrames, 0x100, -1);
  input[2 * 7] = 1 << 30;

  struct Case {
    uint32_t metersEnabled;
    bool streamExists;
    uint8_t input0, input1, output0, output1;
  };
  const Case cases[] = {
      {1, true, 64, 0, 64, 0}, {1, false, 0, 0, 0, 0}, {0, true, 99, 99, 99, 99},  // untouched
  };
  for (const Case& c : cases) {
    StoreShared(status().metersEnabled, c.metersEnabled);
    for (uint8_t* peak :
         {&status().inputPeak[0], &status().inputPeak[1], &status().outputPeak[0], &status().outputPeak[1]}) {
      *peak = 99;
    }
    client.Write(0, Mono(kFrames, 1 << 30));
    client.Write(1, Mono(kFrames, -1));
    Distribute(input, c.streamExists);
    Mix(c.streamExists);
    Output();
    EXPECT_EQ(status().inputPeak[0], c.input0);
    EXPECT_EQ(status().inputPeak[1], c.input1);
    EXPECT_EQ(status().outputPeak[0], c.output0);
    EXPECT_EQ(status().outputPeak[1], c.output1);
  }

  // A channel nobody plays any more reads 0, not the last level it had.
  StoreShared(status().metersEnabled, 1u);
  Stop(OWNER_ASIO, DIRECTION_PLAYBACK, 1);
  client.Write(0, Mono(kFrames, 1 << 30));
  Mix();
  EXPECT_EQ(status().outputPeak[0], 64);
  EXPECT_EQ(status().outputPeak[1], 0);
}

TEST_F(RoutingMixTest, TheClientIsPacedByCapturePeriodsWhileItRuns) {
  auto process = std::make_shared<LocalProcess>();
  CurrentProcessScope inClient{process};
  HANDLE bufferSwitch = process->handles().createEvent(false, false);
  ASSERT_EQ(state().events().SetEventSlot(EventSlot::BufferSwitch, bufferSwitch), STATUS_SUCCESS);
  const auto setsSinceLastLook = [&] {
    uint64_t count = 0;
    if (read(process->handles().lookup(bufferSwitch)->fd, &count, sizeof count) != sizeof count) return uint64_t{0};
    return count;
  };
  const Samples input = Stereo(kFrames, 1, 2);

  Distribute(input);
  EXPECT_EQ(setsSinceLastLook(), 0u) << "the client is not running";

  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  setsSinceLastLook();
  StoreShared(status().clientFrameCounter, 1000u);
  Distribute(input);
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientFrameCounter), 1000u + 2 * kFrames) << "playing only: counts on";
  EXPECT_EQ(setsSinceLastLook(), 2u);

  Start(OWNER_ASIO, DIRECTION_CAPTURE, 1);
  setsSinceLastLook();
  StoreShared(status().clientFrameCounter, 1000u);
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientFrameCounter), 0u) << "capturing: starts again each period";
  EXPECT_EQ(setsSinceLastLook(), 1u);
  EXPECT_EQ(state().events().SetEventSlot(EventSlot::BufferSwitch, nullptr), STATUS_SUCCESS);
}

TEST_F(RoutingMixTest, ThePrimeCountClearsAndAdvancesTheClientsPlaybackRingsWhenItRunsOut) {
  ClientBuffer client(2);
  Install(client, 0, DIRECTION_PLAYBACK, 0);
  Install(client, 1, DIRECTION_PLAYBACK, 1);
  const Samples input = Stereo(kFrames, 1, 2);

  // Not running: the count runs down, the rings stay.
  client.Write(0, Mono(kFrames, 9));
  StoreShared(status().clientPrimeCount, 1);
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientPrimeCount), 0);
  EXPECT_EQ(client.ring(0).filled(), kFrames);

  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  for (uint32_t k = 0; k < 2; ++k) client.Write(k, Mono(kFrames, 9));
  StoreShared(status().clientPrimeCount, 2);
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientPrimeCount), 1);
  EXPECT_EQ(client.Read(0, 1), Mono(1, 9)) << "not yet";
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientPrimeCount), 0);
  EXPECT_EQ(client.ring(0).filled(), kFrames);  // one read above, one advanced
  EXPECT_EQ(client.ring(1).filled(), kFrames + 1);
  EXPECT_EQ(client.Read(1, kFrames + 1), Mono(kFrames + 1, 0)) << "cleared";
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientPrimeCount), 0);
  EXPECT_EQ(client.ring(0).filled(), kFrames);

  // Whatever the client writes there counts down, a negative count through the wrap.
  StoreShared(status().clientPrimeCount, INT32_MIN);
  Distribute(input);
  EXPECT_EQ(LoadShared(status().clientPrimeCount), INT32_MAX);
}

TEST_F(RoutingMixTest, AFullPeriodRingStillConsumesTheOwnersAndFeedsTheLoopback) {
  AdapterRing owner0(128, 2);
  Install(owner0, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
  ChangeSettings(
      [](MixerSettings& s) { s.routes[routeEntryIndex(OWNER_WDM_A, 0)] = RouteEntry{1, 0, OWNER_ASIO, 0, 1, 0, 0}; });
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 0);
  Ring periodRing = *state().periodRings().ring(DIRECTION_PLAYBACK);
  periodRing.commitWrite(periodRing.capacity());
  const Samples a = Ramp(kFrames, 0x4000);
  owner0.Write(a);

  Mix();
  EXPECT_EQ(periodRing.filled(), periodRing.capacity());
  EXPECT_EQ(owner0.ring().filled(), 0u);
  EXPECT_EQ(LoopbackSlot(OWNER_ASIO, 1, 0), Channel(a, 0));
}

TEST_F(RoutingMixTest, TheMixRunsOnlyAtDispatchLevel) {
  const Samples input = Stereo(kFrames, 0, 0);
  EXPECT_DEATH(mix_->MixPlaybackPeriod(true), "IRQL_NOT_GREATER_OR_EQUAL");
  EXPECT_DEATH(mix_->DistributeCapturePeriod(input.data(), true), "IRQL_NOT_GREATER_OR_EQUAL");
}

// The client lays its rings at the very end of its buffer and then rewrites their headers while
// the mix runs: whatever the headers say, every access stays inside the buffer (a fault would
// end the test), and once the headers are sound again the audio flows again.
TEST_F(RoutingMixTest, AClientScribblingItsRingHeadersNeverMakesTheMixLeaveItsBuffer) {
  constexpr uint32_t kCapacity = 64;
  constexpr size_t kRingBytes = sizeof(RingHeader) + kCapacity * 4;
  // A client's shared buffer of one page, flush against an inaccessible one: a read past it faults.
  GuardedMemory buffer(static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0, 0);
  auto* playback = reinterpret_cast<RingHeader*>(buffer.end() - 2 * kRingBytes);
  auto* capture = reinterpret_cast<RingHeader*>(buffer.end() - kRingBytes);
  const auto layRings = [&] {
    for (RingHeader* header : {playback, capture}) {
      ASSERT_TRUE(Ring::initShared(*header, sizeof(RingHeader), kCapacity, 4));
    }
  };
  layRings();
  state().rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 0), playback, buffer.end());
  state().rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0), capture, buffer.end());
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  Start(OWNER_ASIO, DIRECTION_CAPTURE, 0);

  struct Scribble {
    const char* what;
    void (*apply)(RingHeader&);
  };
  const Scribble scribbles[] = {
      {"capacity past the buffer", [](RingHeader& h) { h.counters.capacity = 1u << 20; }},
      {"capacity not a power of two", [](RingHeader& h) { h.counters.capacity = 48; }},
      {"no capacity", [](RingHeader& h) { h.counters.capacity = 0; }},
      {"byte elements up to the end",
       [](RingHeader& h) {
         h.counters.elementBytes = 1;
         h.data = sizeof(RingHeader) + kCapacity * 3;
       }},
      {"wide elements",
       [](RingHeader& h) {
         h.counters.capacity = kCapacity / 2;
         h.counters.elementBytes = 8;
       }},
      {"misaligned data",
       [](RingHeader& h) {
         h.counters.capacity = kCapacity / 2;
         h.data = sizeof(RingHeader) + 1;
       }},
      {"data inside the header", [](RingHeader& h) { h.data = 8; }},
      {"data far away", [](RingHeader& h) { h.data = 0xFFFFFF00u; }},
      {"counters out of step",
       [](RingHeader& h) {
         h.counters.writeCount = 0xFFFFFFFFu;
         h.counters.readCount = 0x12345u;
       }},
      {"masks rewritten", [](RingHeader& h) { h.counters.countMask = h.counters.indexMask = 0xFFFFFFFFu; }},
  };
  const Samples input = Ramp(kFrames, 0x10000);
  for (const Scribble& scribble : scribbles) {
    SCOPED_TRACE(scribble.what);
    layRings();
    scribble.apply(*playback);
    scribble.apply(*capture);
    StoreShared(status().clientPrimeCount, 1);  // the countdown clears the playback ring too
    for (int period = 0; period < 3; ++period) {
      Distribute(input);
      Mix();
      Output();
    }
  }

  layRings();
  Distribute(input);
  Samples captured(kFrames);
  ASSERT_EQ(Ring::ofShared(*capture, buffer.end())->read(captured.data(), kFrames), kFrames);
  EXPECT_EQ(captured, Channel(input, 0));
  state().rings().WithdrawAll();
}

// The mix keeps its views of the rings from period to period: a ring replaced between two
// periods, or withdrawn and its memory freed, is what the next period sees, never the old one.
TEST_F(RoutingMixTest, RingsReplacedOrWithdrawnBetweenPeriodsAreSeenAtTheNextPeriod) {
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 0);
  Start(OWNER_WDM_A, DIRECTION_PLAYBACK, 1);
  Start(OWNER_ASIO, DIRECTION_PLAYBACK, 0);
  Start(OWNER_ASIO, DIRECTION_CAPTURE, 0);
  const auto install = [&](AdapterRing& adapter, ClientBuffer& client) {
    Install(adapter, OWNER_WDM_A, DIRECTION_PLAYBACK, {0, 1});
    Install(client, 0, DIRECTION_PLAYBACK, 0);
    Install(client, 1, DIRECTION_CAPTURE, 0);
  };
  auto oldAdapter = std::make_unique<AdapterRing>(128, 2);
  auto oldClient = std::make_unique<ClientBuffer>(2);
  install(*oldAdapter, *oldClient);
  oldAdapter->Write(Stereo(kFrames, 1, 2));
  oldClient->Write(0, Mono(kFrames, 10));
  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 11, 2));
  Distribute(Stereo(kFrames, 5, 6));
  EXPECT_EQ(oldClient->Read(1, kFrames), Mono(kFrames, 5));

  auto adapter = std::make_unique<AdapterRing>(128, 2);
  auto client = std::make_unique<ClientBuffer>(2);
  install(*adapter, *client);
  // What the old rings still hold must not be heard.
  oldAdapter->Write(Stereo(kFrames, 100, 200));
  oldClient->Write(0, Mono(kFrames, 1000));
  adapter->Write(Stereo(kFrames, 3, 4));
  client->Write(0, Mono(kFrames, 20));
  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 23, 4));
  Distribute(Stereo(kFrames, 7, 8));
  EXPECT_EQ(client->Read(1, kFrames), Mono(kFrames, 7));
  EXPECT_EQ(oldAdapter->ring().filled(), kFrames);
  EXPECT_EQ(oldClient->ring(0).filled(), kFrames);
  EXPECT_EQ(oldClient->ring(1).filled(), 0u);
  oldAdapter.reset();
  oldClient.reset();

  adapter->Write(Stereo(kFrames, 300, 400));
  client->Write(0, Mono(kFrames, 2000));
  for (uint32_t channel : {0u, 1u}) {
    state().rings().InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_PLAYBACK, channel), nullptr);
  }
  state().rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 0), nullptr, nullptr);
  state().rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, 0), nullptr, nullptr);
  adapter.reset();
  client.reset();
  EXPECT_EQ(MixAndTake(), Stereo(kFrames, 0, 0));
  Distribute(Stereo(kFrames, 9, 9));
}
