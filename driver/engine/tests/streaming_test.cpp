// Audio through the whole path in virtual time: clients' rings, the engine, the bus and the
// virtual device's converters.

#include <algorithm>
#include <vector>

#include "driver/engine/tests/engine_fixture.h"

namespace {

using namespace engine_fixture;

// Appends to `ring` as much of channel `channel`'s ramp as fits, from sample `next` on.
// (Nothing is written into a full ring: an empty write would hand the ring a null source.)
void FeedRamp(ClientBuffer& client, uint32_t k, uint32_t channel, uint32_t& next) {
  // The chunk is exactly the ring's free room, and `next` advances only by what Write reports
  // taken, so the ramp resumes at the right sample next call.
  if (client.ring(k).free() == 0) return;
  std::vector<int32_t> chunk(client.ring(k).free());
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = RampSample(next + static_cast<uint32_t>(i), channel);
  next += client.Write(k, chunk);
}

// Interleaved stereo: `free()` counts frames, so the chunk holds two samples per frame; e.g. free
// 10 gives 20 samples, and i = 5 is frame next + 2 on channel 1.
void FeedRamp(AdapterRing& ring, uint32_t& next) {
  if (ring.ring().free() == 0) return;
  std::vector<int32_t> chunk(size_t{ring.ring().free()} * 2);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = RampSample(next + static_cast<uint32_t>(i / 2), i % 2);
  // `next` counts frames here, as the sample index i / 2 shows.
  next += ring.Write(chunk);
}

template <typename T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Packet sizes as the rate's pacing makes them: 48 (or 96) every millisecond; at 44100 Hz 44
// with a 45 every tenth packet, the first cycle one packet longer.
std::vector<uint32_t> ExpectedPackets(uint32_t rate, size_t count) {
  std::vector<uint32_t> packets;
  // Other rates send rate / 1000 frames each millisecond: 48 at 48000, 96 at 96000.
  if (rate != 44100) return std::vector<uint32_t>(count, rate / 1000);
  // First cycle: ten 44s then a 45 (11 packets); every later cycle nine 44s and a 45, 441 frames
  // per 10 ms, so 44100 a second.
  packets.assign(10, 44);
  packets.push_back(45);
  while (packets.size() < count) {
    packets.insert(packets.end(), 9, 44);
    packets.push_back(45);
  }
  // Cuts the last cycle off at `count`.
  packets.resize(count);
  return packets;
}

// The DAC played silence, then more than `frames` frames of the client's ramp, unbroken, in the
// wire's 24 bits.
void ExpectDacPlayedRamp(const DacRecorder& dac, size_t frames) {
  for (uint32_t c = 0; c < 2; ++c) {
    const std::vector<int32_t> heard = dac.channel(c);
    // Leading zeros are the silence before the ramp arrives; from the first non-zero sample on,
    // the run must be the ramp from its start.
    const auto first = std::find_if(heard.begin(), heard.end(), [](int32_t s) { return s != 0; });
    const auto played = static_cast<size_t>(heard.end() - first);
    ASSERT_GT(played, frames) << "channel " << c;
    for (size_t i = 0; i < played; ++i) {
      // Compared as OnTheWire renders the ramp sample at 3 bytes per subframe.
      ASSERT_EQ(first[i], OnTheWire(RampSample(static_cast<uint32_t>(i), c), 3)) << "channel " << c << " frame " << i;
    }
  }
}

class ClientPlayback : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ClientPlayback, ReachesTheDacBitExactInItsTopBitsInPacketsOfTheRatesSizes) {
  const uint32_t rate = GetParam();
  StartDevice(rate, 256);
  ClientBuffer& client = InstallClientRings();
  StartChannels(OWNER_ASIO, DIRECTION_PLAYBACK);

  // Next ramp frame for each playback channel.
  uint32_t written[2] = {0, 0};
  Run(400, [&] {
    for (uint32_t c = 0; c < 2; ++c) FeedRamp(client, c, c, written[c]);
  });

  // The 400 one-millisecond frames carry 0.4 s of audio; requiring more than a quarter second of
  // ramp leaves room for start-up silence.
  ExpectDacPlayedRamp(*dac, rate / 4);
  const std::vector<uint32_t> packets = dac->packets();
  ASSERT_GE(packets.size(), 400u);
  // At 44100 the 11th packet is the first 45-frame one; at 48000 all 400 are 48.
  EXPECT_EQ(std::vector<uint32_t>(packets.begin(), packets.begin() + 400), ExpectedPackets(rate, 400));
}

INSTANTIATE_TEST_SUITE_P(Rates, ClientPlayback, ::testing::Values(48000u, 44100u));

class DeviceCapture : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

// Captured frames are one unbroken run of the ADC's ramp, in the wire's precision.
void ExpectRampRun(const std::vector<int32_t>& frames, uint32_t stride, uint32_t subframeBytes, const char* who) {
  ASSERT_GT(frames.size(), size_t{1000} * stride) << who;
  // The first sample fixes where in the ramp the run starts; each later frame must follow on with
  // no gap or repeat.
  const uint32_t start = (static_cast<uint32_t>(frames[0]) >> 16) - 1;
  for (size_t f = 0; f < frames.size() / stride; ++f) {
    for (uint32_t c = 0; c < stride; ++c) {
      ASSERT_EQ(frames[f * stride + c], OnTheWire(RampSample(start + static_cast<uint32_t>(f), c), subframeBytes))
          << who << " frame " << f << " channel " << c;
    }
  }
}

TEST_P(DeviceCapture, ReachesTheClientsMonoRingsAndAnInterleavedAdapterRing) {
  const uint32_t rate = GetParam();
  // 96000 captures in 2-byte subframes, other rates in 3, and the stream parameters must agree.
  const uint32_t subframeBytes = rate == 96000 ? 2 : 3;
  StartDevice(rate, 256);
  EXPECT_EQ(state->streamParameters().captureSubframeBytes, subframeBytes);
  // The virtual device's ADC now produces the ramp.
  device().setSource(std::make_shared<RampSource>());
  ClientBuffer& client = InstallClientRings();
  // Two owners capture the same input: the ASIO client as mono rings, WDM_A as one interleaved
  // ring.
  AdapterRing& adapter = InstallAdapterRing(OWNER_WDM_A, DIRECTION_CAPTURE);
  StartChannels(OWNER_ASIO, DIRECTION_CAPTURE);
  StartChannels(OWNER_WDM_A, DIRECTION_CAPTURE);

  std::vector<int32_t> clientChannel[2];
  std::vector<int32_t> adapterFrames;
  Run(300, [&] {
    // Client rings 2 and 3 are the capture channels; draining a whole ring's capacity each frame
    // keeps them from overflowing and breaking the run.
    for (uint32_t c = 0; c < 2; ++c) Append(clientChannel[c], client.Read(2 + c, kChannelRingCapacity));
    Append(adapterFrames, adapter.Read(4096));
  });

  ExpectRampRun(adapterFrames, 2, subframeBytes, "adapter");
  // Interleaves the two mono channels so ExpectRampRun checks them like the adapter's frames.
  ASSERT_EQ(clientChannel[0].size(), clientChannel[1].size());
  std::vector<int32_t> clientFrames;
  for (size_t i = 0; i < clientChannel[0].size(); ++i) {
    clientFrames.push_back(clientChannel[0][i]);
    clientFrames.push_back(clientChannel[1][i]);
  }
  ExpectRampRun(clientFrames, 2, subframeBytes, "client");
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceCapture, ::testing::Values(48000u, 96000u));

// The completion path allocates nothing: with every pool allocation failing, a thousand USB
// frames of streaming both ways carry both ramps unbroken, and nothing even asks the pool.
TEST_F(EngineTest, StreamsAThousandFramesWithEveryPoolAllocationFailing) {
  StartDevice(48000, 256);
  device().setSource(std::make_shared<RampSource>());
  ClientBuffer& client = InstallClientRings();
  StartChannels(OWNER_ASIO, DIRECTION_PLAYBACK);
  StartChannels(OWNER_ASIO, DIRECTION_CAPTURE);
  uint32_t written[2] = {0, 0};
  std::vector<int32_t> captured[2];
  // Each frame both refills the playback rings and drains the capture rings, so neither direction
  // starves or overflows.
  const auto exchange = [&] {
    for (uint32_t c = 0; c < 2; ++c) {
      FeedRamp(client, c, c, written[c]);
      Append(captured[c], client.Read(2 + c, kChannelRingCapacity));
    }
  };
  // Twenty frames first, so the stream is running before the pool is made to fail.
  Run(20, exchange);
  const EngineCounters before = engine->counters();
  // The refusal count shows whether anything asked the pool at all, which the engine counters
  // alone could not.
  const uint64_t refusedBefore = pool_hooks::refusedAllocations();

  pool_hooks::failAllAllocations();
  Run(1000, exchange);
  pool_hooks::clearFailures();

  EXPECT_EQ(pool_hooks::refusedAllocations(), refusedBefore) << "something asked the pool while streaming";
  const EngineCounters after = engine->counters();
  // 48 frames per millisecond at 48000: 48000 over the 1000 frames, each direction.
  EXPECT_EQ(after.playbackFramesSent - before.playbackFramesSent, 48u * 1000);
  EXPECT_EQ(after.captureFramesReceived - before.captureFramesReceived, 48u * 1000);
  // No transfer retired or resubmitted as missed while allocations failed.
  EXPECT_EQ(after.transfersRetired, before.transfersRetired);
  EXPECT_EQ(after.missedTransfersResubmitted, before.missedTransfersResubmitted);
  EXPECT_EQ(after.resubmitsRefused, 0u);
  // Requiring more than 48000 frames of unbroken ramp means it ran on through the whole failing
  // window.
  ExpectDacPlayedRamp(*dac, 48 * 1000);
  ASSERT_EQ(captured[0].size(), captured[1].size());
  std::vector<int32_t> frames;
  for (size_t i = 0; i < captured[0].size(); ++i) {
    frames.push_back(captured[0][i]);
    frames.push_back(captured[1][i]);
  }
  ExpectRampRun(frames, 2, 3, "client");
}

TEST_F(EngineTest, TwoOwnersAtFullScaleSaturateAtTheDac) {
  StartDevice(48000, 256);
  ClientBuffer& client = InstallClientRings();
  AdapterRing& adapter = InstallAdapterRing(OWNER_WDM_A, DIRECTION_PLAYBACK);
  StartChannels(OWNER_ASIO, DIRECTION_PLAYBACK);
  StartChannels(OWNER_WDM_A, DIRECTION_PLAYBACK);

  // Alone each passes unchanged; together they would wrap to 0xC0000000.
  constexpr int32_t kLoud = 0x60000000;
  Run(200, [&] {
    // Only channel 0 of the client gets the loud value.
    if (client.ring(0).free() != 0) client.Write(0, std::vector<int32_t>(client.ring(0).free(), kLoud));
    if (adapter.ring().free() == 0) return;
    // Adapter frames are stereo: left loud, right silent.
    std::vector<int32_t> frames(size_t{adapter.ring().free()} * 2, 0);
    for (size_t i = 0; i < frames.size(); i += 2) frames[i] = kLoud;
    adapter.Write(frames);
  });

  const std::vector<int32_t> heard = dac->channel(0);
  // 0x7FFFFF00 is full scale with the low byte clear; more than 150 of the 200 milliseconds must
  // clip.
  const auto saturated = std::count(heard.begin(), heard.end(), 0x7FFFFF00);
  EXPECT_GT(saturated, 48 * 150);
  // Any wrapped sum would fail: each sample is silence, one owner alone, or the clipped value.
  for (int32_t sample : heard) ASSERT_TRUE(sample == 0 || sample == kLoud || sample == 0x7FFFFF00) << sample;
}

TEST_F(EngineTest, AnExclusiveRouteLeavesTheDacAndIsCapturedFromTheLoopback) {
  StartDevice(48000, 256, [](MixerSettings& s) {
    // WDM_A channel 0 goes only to ASIO channel 0, and ASIO channel 0's capture takes the loopback
    // instead of the ADC.
    RouteEntry& route = s.routes[routeEntryIndex(OWNER_WDM_A, 0)];
    route.routeEnabled = 1;
    route.targetOwner = OWNER_ASIO;
    route.targetChannel = 0;
    route.routeExclusive = 1;
    s.routes[routeEntryIndex(OWNER_ASIO, 0)].captureFromLoopback = 1;
  });
  AdapterRing& playback = InstallAdapterRing(OWNER_WDM_A, DIRECTION_PLAYBACK);
  ClientBuffer& client = InstallClientRings();
  StartChannels(OWNER_WDM_A, DIRECTION_PLAYBACK);
  StartChannels(OWNER_ASIO, DIRECTION_CAPTURE);

  uint32_t written = 0;
  std::vector<int32_t> looped;
  Run(300, [&] {
    FeedRamp(playback, written);
    // Ring 2 is ASIO capture channel 0.
    for (int32_t s : client.Read(2, kChannelRingCapacity)) {
      if (s != 0) looped.push_back(s);  // periods before the first routed one are silent
    }
    // Frames taken from the adapter ring so far; the loopback must never hold more than that.
    const uint32_t consumed = written - playback.ring().filled();
    ASSERT_LE(looped.size(), consumed) << "captured before it was played";
  });

  ASSERT_GT(looped.size(), 48u * 200);
  // The loopback must carry the full 32-bit ramp of channel 0, with no wire reduction.
  for (size_t i = 0; i < looped.size(); ++i) ASSERT_EQ(looped[i], RampSample(static_cast<uint32_t>(i), 0)) << i;
  const std::vector<int32_t> left = dac->channel(0);
  // The exclusive route keeps the left channel off the DAC; the right, not routed, still plays.
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int32_t s) { return s == 0; }));
  const std::vector<int32_t> right = dac->channel(1);
  EXPECT_GT(std::count_if(right.begin(), right.end(), [](int32_t s) { return s != 0; }), 48 * 200);
}

TEST_F(EngineTest, ShortPeriodsAreMixedAndDistributedThreeToATransferAt96000) {
  // Periods of 32 frames against 96-frame transfers: three periods per millisecond.
  StartDevice(96000, 32);
  Run(50);
  const EngineCounters before = engine->counters();
  Run(100);
  const EngineCounters after = engine->counters();

  const uint64_t sent = after.playbackFramesSent - before.playbackFramesSent;
  const uint64_t received = after.captureFramesReceived - before.captureFramesReceived;
  EXPECT_EQ(sent, 96u * 100);
  EXPECT_EQ(received, 96u * 100);
  // 9600 frames / 32 = 300 periods mixed, and as many distributed.
  EXPECT_EQ(after.playbackPeriodsMixed - before.playbackPeriodsMixed, sent / 32);
  EXPECT_EQ(after.capturePeriodsDistributed - before.capturePeriodsDistributed, received / 32);
  // Checked from the start, not as a difference: no missed transfer ever.
  EXPECT_EQ(after.missedTransfersResubmitted, 0u);
}

}  // namespace
