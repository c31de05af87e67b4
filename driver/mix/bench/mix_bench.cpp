// The per-period work of the completion path: the wire conversions of one period and the two
// halves of the routing mix, at 96000 Hz with periods of 32, 256 and 1024 frames. Each routine
// is reported beside a memcpy of the bytes it reads from its sources (each source sample counted
// once per read).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/mix/routing_mix.h"
#include "driver/mix/tests/mix_fixture.h"
#include "formats/bench/beside_memcpy.h"
#include "formats/sample_conversion.h"

namespace {

using namespace mix_fixture;

constexpr uint32_t kRate = 96000;

std::vector<int32_t> Tone(size_t samples) {
  std::vector<int32_t> tone(samples);
  for (size_t i = 0; i < samples; ++i) tone[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);
  return tone;
}

void BM_UnpackS24Capture(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> wire(frames * 6, 0x3C);
  std::vector<int32_t> period(frames * 2);
  BesideMemcpy(state, wire.size(), [&] { UnpackS24ToS32(wire.data(), period.data(), frames); });
}

void BM_UnpackS16Capture(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> wire(frames * 4, 0x3C);
  std::vector<int32_t> period(frames * 2);
  BesideMemcpy(state, wire.size(), [&] { UnpackS16ToS32(wire.data(), period.data(), frames); });
}

void BM_PackS24Playback(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  const std::vector<int32_t> period = Tone(frames * 2);
  std::vector<uint8_t> wire(frames * 6);
  BesideMemcpy(state, period.size() * 4, [&] { PackS32ToS24(period.data(), wire.data(), frames); });
}

// Every owner plays both physical channels (the physical input's are silent); owners 0 and 2
// play virtual channels 2-5 with both virtual mixes on; owner 0's left channel and the input's
// left channel are routed into the client's loopback, the client's right channel exclusively
// into owner 0's. Every source holds a whole period each time.
void BM_MixPlaybackPeriod(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  StartedState device(kRate, frames);
  AdapterRing owner0(8192, 2), owner0Virtual(8192, 2), owner1(8192, 2);
  ClientBuffer client(6);
  RingTables& tables = device.state.rings();
  tables.InstallWdmRing(0, &owner0.header);
  tables.InstallWdmRing(1, &owner0.header);
  tables.InstallWdmRing(2, &owner0Virtual.header);
  tables.InstallWdmRing(3, &owner0Virtual.header);
  tables.InstallWdmRing(RingTableIndex(OWNER_WDM_B, DIRECTION_PLAYBACK, 0), &owner1.header);
  tables.InstallWdmRing(RingTableIndex(OWNER_WDM_B, DIRECTION_PLAYBACK, 1), &owner1.header);
  for (uint32_t k = 0; k < 6; ++k) tables.InstallSharedRing(8 + k, &client.header(k), client.end());

  device.ChangeSettings([](MixerSettings& s) {
    s.mixVirtual12 = 1;
    s.mixVirtual34 = 1;
    s.routes[routeEntryIndex(OWNER_WDM_A, 0)] = RouteEntry{1, 0, OWNER_ASIO, 0, 0, 0, 0};
    s.routes[routeEntryIndex(OWNER_ASIO, 1)] = RouteEntry{1, 0, OWNER_WDM_A, 0, 1, 1, 0};
    s.routes[routeEntryIndex(OWNER_INPUT, 0)] = RouteEntry{1, 0, OWNER_ASIO, 0, 0, 0, 0};
  });
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    for (uint32_t channel = 0; channel < 2; ++channel) device.Start(owner, DIRECTION_PLAYBACK, channel);
  }
  for (uint32_t channel = 2; channel < 6; ++channel) {
    device.Start(OWNER_WDM_A, DIRECTION_PLAYBACK, channel);
    device.Start(OWNER_ASIO, DIRECTION_PLAYBACK, channel);
  }

  const std::vector<int32_t> tone = Tone(size_t{8192} * 2);
  for (AdapterRing* ring : {&owner0, &owner0Virtual, &owner1}) ring->Write(tone);
  for (uint32_t k = 0; k < 6; ++k) client.Write(k, tone);
  // The producers and the engine keep pace, without touching the samples.
  std::vector<Ring> producers;
  for (AdapterRing* ring : {&owner0, &owner0Virtual, &owner1}) producers.push_back(ring->ring());
  for (uint32_t k = 0; k < 6; ++k) producers.push_back(client.ring(k));
  Ring periodRing = *device.state.periodRings().ring(DIRECTION_PLAYBACK);

  // Sources: three stereo adapter rings (owner 1's is read again as owner 0's channels 4-5),
  // two physical and four virtual client rings, and the two routed channels read again.
  const size_t bytesRead = size_t{frames} * (4 * 8 + 6 * 4 + 2 * 4);
  RoutingMix mix(device.state);
  AtDispatchLevel dispatch;
  BesideMemcpy(state, bytesRead, [&] {
    mix.MixPlaybackPeriod(true);
    for (Ring& ring : producers) ring.commitWrite(frames);
    periodRing.commitRead(1);
  });
}

// Owners 0, 1 and 2 capture both channels (adapter rings interleaved, the client's mono); the
// client's left channel reads its loopback, which both input channels are routed into.
void BM_DistributeCapturePeriod(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  StartedState device(kRate, frames);
  AdapterRing owner0(8192, 2), owner1(8192, 2);
  ClientBuffer client(2);
  RingTables& tables = device.state.rings();
  for (uint32_t channel = 0; channel < 2; ++channel) {
    tables.InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_CAPTURE, channel), &owner0.header);
    tables.InstallWdmRing(RingTableIndex(OWNER_WDM_B, DIRECTION_CAPTURE, channel), &owner1.header);
    tables.InstallSharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, channel), &client.header(channel),
                             client.end());
  }
  device.ChangeSettings([](MixerSettings& s) {
    s.routes[routeEntryIndex(OWNER_ASIO, 0)].captureFromLoopback = 1;
    s.routes[routeEntryIndex(OWNER_INPUT, 0)] = RouteEntry{1, 0, OWNER_ASIO, 0, 0, 0, 0};
    s.routes[routeEntryIndex(OWNER_INPUT, 1)] = RouteEntry{1, 0, OWNER_ASIO, 0, 0, 0, 0};
  });
  for (uint32_t owner : {OWNER_WDM_A, OWNER_WDM_B, OWNER_ASIO}) {
    for (uint32_t channel = 0; channel < 2; ++channel) device.Start(owner, DIRECTION_CAPTURE, channel);
  }

  const std::vector<int32_t> period = Tone(size_t{frames} * 2);
  // Sources: the period twice for the meters and the two input routes, once per capturing
  // channel but the one reading its loopback slot instead.
  const size_t bytesRead = size_t{frames} * 4 * (2 + 2 + 5 + 1);
  // The clients keep pace, without touching the samples.
  std::vector<Ring> consumers = {owner0.ring(), owner1.ring(), client.ring(0), client.ring(1)};
  RoutingMix mix(device.state);
  AtDispatchLevel dispatch;
  BesideMemcpy(state, bytesRead, [&] {
    mix.DistributeCapturePeriod(period.data(), true);
    for (Ring& ring : consumers) ring.commitRead(frames);
  });
}

void Periods(benchmark::internal::Benchmark* b) { b->Arg(32)->Arg(256)->Arg(1024); }

}  // namespace

BENCHMARK(BM_UnpackS24Capture)->Apply(Periods);
BENCHMARK(BM_UnpackS16Capture)->Apply(Periods);
BENCHMARK(BM_PackS24Playback)->Apply(Periods);
BENCHMARK(BM_MixPlaybackPeriod)->Apply(Periods);
BENCHMARK(BM_DistributeCapturePeriod)->Apply(Periods);
