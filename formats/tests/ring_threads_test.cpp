// A producer and a consumer thread on one ring: every element arrives once, in order.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "formats/ring.h"

// Two million sequence numbers pass through a 64-element ring in chunks of 7 and 5, neither
// dividing 64, so copies wrap at shifting points; write may take fewer than offered, and the
// producer resends the rest. A lost, repeated or reordered element counts as a mismatch.
TEST(RingThreads, ConsumerSeesTheProducersSequenceInOrder) {
  constexpr uint32_t kCapacity = 64;
  constexpr uint32_t kTotal = 2'000'000;
  std::vector<uint32_t> storage(kCapacity);
  KernelRingHeader header{};
  ASSERT_TRUE(Ring::initKernel(header, reinterpret_cast<uint8_t*>(storage.data()), kCapacity, 4, 1));

  std::thread producer([&] {
    Ring ring = *Ring::ofKernel(header);
    uint32_t next = 0;
    uint32_t chunk[7];
    while (next < kTotal) {
      uint32_t n = std::min<uint32_t>(7, kTotal - next);
      for (uint32_t i = 0; i < n; ++i) chunk[i] = next + i;
      next += ring.write(chunk, n);
    }
  });

  Ring ring = *Ring::ofKernel(header);
  uint32_t expected = 0;
  uint32_t mismatches = 0;
  uint32_t chunk[5];
  while (expected < kTotal) {
    uint32_t got = ring.read(chunk, 5);
    for (uint32_t i = 0; i < got; ++i) mismatches += chunk[i] != expected++;
  }
  // Joined before the filled check so the producer's last write has finished.
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring.filled(), 0u);
}
