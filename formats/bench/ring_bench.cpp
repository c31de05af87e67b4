// Copying a period through a channel ring against a plain memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "formats/asio_channel_ring.h"

// Baseline for the ring case: copies a to b and back each iteration, so frames * 8 bytes are
// counted, matching one write and one read of 4-byte samples.
static void BM_MemcpyPeriod(benchmark::State& state) {
  auto frames = static_cast<size_t>(state.range(0));
  std::vector<int32_t> a(frames, 1), b(frames);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), frames * 4);
    benchmark::DoNotOptimize(b.data());
    std::memcpy(a.data(), b.data(), frames * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * 8));
}

static void BM_RingWriteReadPeriod(benchmark::State& state) {
  auto frames = static_cast<uint32_t>(state.range(0));
  alignas(8) static std::array<uint8_t, kChannelRingSlotBytes> slot{};
  auto& header = *reinterpret_cast<RingHeader*>(slot.data());
  Ring::initShared(header, kChannelRingHeaderBytes, kChannelRingCapacity, 4);
  // The dereference relies on initShared having just laid a valid geometry: 40 + 8192 * 4 = 32808
  // bytes, which is exactly the slot, so the limit check passes.
  Ring ring = *Ring::ofShared(header, slot.data() + slot.size());
  std::vector<int32_t> a(frames, 1), b(frames);
  for (auto _ : state) {
    // Each iteration writes a period and then reads it back, so the ring is empty again afterwards
    // and the write never comes up short.
    ring.write(a.data(), frames);
    benchmark::DoNotOptimize(ring.read(b.data(), frames));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * 8));
}

// The arguments span the buffer sizes the settings allow: 32 to 1024 frames, with the default of
// 256 between them.
BENCHMARK(BM_MemcpyPeriod)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_RingWriteReadPeriod)->Arg(32)->Arg(256)->Arg(1024);
