// The engine's per-period feed of one stream (ring to pin buffer, pin buffer to ring, with the
// shared block's counters), and the mix of several players into the render pin's period, beside
// a memcpy of the bytes they read.

#include <memory>
#include <optional>
#include <vector>

#include "formats/bench/beside_memcpy.h"
#include "platform/audio_engine/engine_stream.h"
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

// Each player's period converted and summed into the pin's 32-bit stereo sums, as the render
// pin's completion does. state.range(0): players; state.range(1): bytes per client sample.
void BM_MixPlayback(benchmark::State& state) {
  constexpr uint32_t kFrames = 256;
  const auto players = static_cast<size_t>(state.range(0));
  const StreamFormat format{audio_wire::Direction::Playback, 48000, 2,
                            state.range(1) == 2 ? audio_wire::SampleFormat::Int16 : audio_wire::SampleFormat::Int32};
  std::vector<std::unique_ptr<EngineStream>> streams;
  std::vector<Ring> rings;
  for (size_t p = 0; p < players; ++p) {
    streams.push_back(EngineStream::create(format, kRingFrames, kFrames, {}));
    auto& block = *reinterpret_cast<audio_wire::StreamBlock*>(streams.back()->memory().base());
    rings.push_back(*Ring::ofShared(block.ring, streams.back()->memory().base() + streams.back()->memory().bytes()));
  }
  std::vector<int64_t> sums(2 * kFrames);
  BesideMemcpy(state, players * kFrames * format.frameBytes(), [&] {
    std::fill(sums.begin(), sums.end(), 0);
    for (size_t p = 0; p < players; ++p) {
      rings[p].commitWrite(kFrames);  // the client's period, written in place
      streams[p]->played(streams[p]->mixPlayback(sums.data(), kFrames));
    }
    benchmark::DoNotOptimize(sums.data());
  });
}

BENCHMARK(BM_MixPlayback)->Args({1, 2})->Args({1, 4})->Args({2, 2})->Args({4, 4});
BENCHMARK(BM_PlaybackFeed)->Args({256, 4})->Args({256, 8})->Args({512, 8});
BENCHMARK(BM_CaptureFeed)->Args({256, 4})->Args({256, 8})->Args({512, 8});

}  // namespace
