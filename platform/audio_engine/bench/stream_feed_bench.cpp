// The engine's per-period feed of one stream (ring to pin buffer, pin buffer to ring, with the
// shared block's counters), beside a memcpy of the period's bytes.

#include <optional>
#include <vector>

#include "formats/bench/beside_memcpy.h"
#include "platform/audio_engine/stream_feed.h"

namespace {

constexpr uint32_t kRingFrames = 8192;

struct FeedBench {
  explicit FeedBench(uint32_t frameBytes) : memory(audio_wire::kBlockHeaderBytes + size_t{kRingFrames} * frameBytes) {
    Ring::initShared(block().ring, audio_wire::kBlockHeaderBytes, kRingFrames, frameBytes);
    ring = *Ring::ofShared(block().ring, memory.data() + memory.size());
  }
  audio_wire::StreamBlock& block() { return *reinterpret_cast<audio_wire::StreamBlock*>(memory.data()); }

  std::vector<uint8_t> memory;
  std::optional<Ring> ring;
};

// state.range(0): frames per period; state.range(1): bytes per frame.
void BM_PlaybackFeed(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  const auto frameBytes = static_cast<uint32_t>(state.range(1));
  FeedBench bench(frameBytes);
  StreamFeed feed(bench.block(), *bench.ring);
  std::vector<uint8_t> period(size_t{frames} * frameBytes);
  BesideMemcpy(state, period.size(), [&] {
    bench.ring->commitWrite(frames);  // the client's period, written in place
    feed.played(feed.fillPlayback(period.data(), frames));
    benchmark::DoNotOptimize(period.data());
  });
}

void BM_CaptureFeed(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  const auto frameBytes = static_cast<uint32_t>(state.range(1));
  FeedBench bench(frameBytes);
  StreamFeed feed(bench.block(), *bench.ring);
  std::vector<uint8_t> period(size_t{frames} * frameBytes, 0x5A);
  BesideMemcpy(state, period.size(), [&] {
    feed.captured(period.data(), frames);
    bench.ring->commitRead(frames);  // the client's read, in place
  });
}

BENCHMARK(BM_PlaybackFeed)->Args({256, 4})->Args({256, 8})->Args({512, 8});
BENCHMARK(BM_CaptureFeed)->Args({256, 4})->Args({256, 8})->Args({512, 8});

}  // namespace
