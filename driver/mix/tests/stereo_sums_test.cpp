#include "driver/mix/stereo_sums.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

int32_t ReferenceSum(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + b;
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

// Sample i of a source, if it has one.
std::optional<int32_t> SampleOf(const SampleSource* source, uint32_t i) {
  if (source == nullptr) return std::nullopt;
  if (source->first != nullptr && i < source->firstCount) return source->first[size_t{i} * source->stride];
  i -= source->first != nullptr ? source->firstCount : 0;
  if (source->wrapped != nullptr && i < source->wrappedCount) return source->wrapped[size_t{i} * source->stride];
  return std::nullopt;
}

// A ring of `elements` elements of `stride` samples whose readable region starts at `start` and
// wraps when it runs past the end; ASan sees any read outside it.
struct TestRing {
  TestRing(uint32_t elements, uint32_t stride, std::mt19937& random) : samples(size_t{elements} * stride), stride(stride) {
    const int32_t extremes[] = {INT32_MAX, INT32_MIN, -1, 0x40000000};
    for (auto& s : samples) s = random() % 3 == 0 ? extremes[random() % 4] : static_cast<int32_t>(random());
  }
  SampleSource Lane(uint32_t lane, uint32_t start, uint32_t count) const {
    const uint32_t elements = static_cast<uint32_t>(samples.size() / stride);
    const uint32_t first = std::min(count, elements - start);
    SampleSource source{samples.data() + size_t{start} * stride + lane, first, nullptr, 0, stride, lane};
    if (count > first) {
      source.wrapped = samples.data() + lane;
      source.wrappedCount = count - first;
    }
    return source;
  }
  std::vector<int32_t> samples;
  uint32_t stride;
};

}  // namespace

// Every pairing the mix meets (both channels of one stereo ring, two mono rings, one channel
// alone, channels of different rings), wrapping at different points and shorter than the period,
// gives what adding each channel's samples one by one gives.
TEST(AddIntoStereo, EveryPairingMatchesAddingEachChannelAlone) {
  std::mt19937 random(11);
  constexpr uint32_t kElements = 64;
  const TestRing stereo(kElements, 2, random), otherStereo(kElements, 2, random), quad(kElements, 4, random);
  const TestRing monoA(kElements, 1, random), monoB(kElements, 1, random);

  struct Case {
    const char* name;
    std::optional<SampleSource> left, right;
  };
  for (uint32_t n : {1u, 7u, 16u, 32u, 33u, 48u}) {
    const Case cases[] = {
        {"one stereo ring", stereo.Lane(0, 10, n), stereo.Lane(1, 10, n)},
        {"one stereo ring, wrapping", stereo.Lane(0, 50, n), stereo.Lane(1, 50, n)},
        {"one stereo ring, short", stereo.Lane(0, 60, n / 2), stereo.Lane(1, 60, n / 2)},
        {"channels swapped", stereo.Lane(1, 3, n), stereo.Lane(0, 3, n)},
        {"two stereo rings", stereo.Lane(0, 5, n), otherStereo.Lane(1, 40, n)},
        {"two mono rings", monoA.Lane(0, 2, n), monoB.Lane(0, 9, n)},
        {"two mono rings, wrapping apart", monoA.Lane(0, 40, n), monoB.Lane(0, 55, n)},
        {"two mono rings, one short", monoA.Lane(0, 60, n), monoB.Lane(0, 0, n / 3)},
        {"mono and stereo", monoA.Lane(0, 1, n), stereo.Lane(0, 33, n)},
        {"left alone", monoA.Lane(0, 20, n), std::nullopt},
        {"right alone, from a stereo ring's left", std::nullopt, stereo.Lane(0, 61, n)},
        {"four-channel ring", quad.Lane(2, 7, n), quad.Lane(3, 7, n)},
        {"neither", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << n << " frames");
      std::vector<int32_t> frames(2 * size_t{n});
      for (auto& s : frames) s = static_cast<int32_t>(random());
      const std::vector<int32_t> before = frames;
      const SampleSource* left = c.left ? &*c.left : nullptr;
      const SampleSource* right = c.right ? &*c.right : nullptr;
      AddIntoStereo(frames.data(), left, right, n);
      for (uint32_t i = 0; i < 2 * n; ++i) {
        const std::optional<int32_t> added = SampleOf(i % 2 == 0 ? left : right, i / 2);
        ASSERT_EQ(frames[i], added ? ReferenceSum(before[i], *added) : before[i]) << i;
      }
    }
  }
  AddIntoStereo(nullptr, nullptr, nullptr, 4);  // no period element: nothing happens
}
