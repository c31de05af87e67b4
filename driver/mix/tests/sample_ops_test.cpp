#include "driver/mix/sample_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "driver/mix/sample_kernel_table.h"

namespace {

// Saturating sum as the mix defines it, in 64 bits.
int32_t ReferenceSum(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + b;
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

struct Strides {
  uint32_t dst;
  uint32_t src;
};
// Every stride pair with a vector loop, and one without.
constexpr Strides kStrides[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 4}};

// Lengths around every vector width and block the loops use, so each loop and tail runs.
constexpr uint32_t kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 256};

// A source and destination laid out with the given strides and guard samples around, filled
// with values that wrap often, so a lane summed without saturation or a sample out of place shows.
struct StridedBuffers {
  StridedBuffers(Strides strides, uint32_t n, std::mt19937& random)
      : dst(size_t{n} * strides.dst + kGuard * 2), src(size_t{n} * strides.src + kGuard * 2) {
    const int32_t extremes[] = {INT32_MAX, INT32_MIN, -1, 1, 0, 0x40000000, -0x40000000};
    for (auto* buffer : {&dst, &src}) {
      for (auto& sample : *buffer) {
        sample = random() % 3 == 0 ? extremes[random() % 7] : static_cast<int32_t>(random());
      }
    }
    before = dst;
  }
  int32_t* dstAt() { return dst.data() + kGuard; }
  const int32_t* srcAt() const { return src.data() + kGuard; }

  static constexpr size_t kGuard = 8;
  std::vector<int32_t> dst, src, before;
};

}  // namespace

TEST(SaturatingAdd, SumsHoldAtTheLimitsInsteadOfWrapping) {
  struct Row {
    int32_t a, b, sum;
  };
  const Row rows[] = {
      {INT32_MAX, INT32_MAX, INT32_MAX},  // two owners at full scale
      {INT32_MIN, -1, INT32_MIN},
      {INT32_MIN, INT32_MIN, INT32_MIN},
      {INT32_MAX, 1, INT32_MAX},
      {0x40000000, 0x40000000, INT32_MAX},
      {0x40000000, 0x3FFFFFFF, INT32_MAX},  // exactly the limit, no wrap
      {-0x40000000, -0x40000000, INT32_MIN},
      {INT32_MAX, -1, INT32_MAX - 1},
      {INT32_MIN, INT32_MAX, -1},
      {5, -7, -2},
      {0, INT32_MIN, INT32_MIN},
  };
  // Each row fills a whole run, so it goes through the vector loops as well as the plain one.
  for (const Row& row : rows) {
    for (uint32_t n : {1u, 37u}) {
      for (Strides s : kStrides) {
        std::vector<int32_t> dst(size_t{n} * s.dst, row.a), src(size_t{n} * s.src, row.b);
        SaturatingAdd(dst.data(), s.dst, src.data(), s.src, n);
        for (uint32_t i = 0; i < n; ++i) {
          ASSERT_EQ(dst[size_t{i} * s.dst], row.sum)
              << row.a << " + " << row.b << ", sample " << i << " of " << n << ", strides " << s.dst << "/" << s.src;
        }
      }
    }
  }
}

TEST(SampleOps, EveryStrideAndLengthTouchesOnlyItsOwnSamples) {
  std::mt19937 random(11);
  for (Strides s : kStrides) {
    for (uint32_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "strides " << s.dst << "/" << s.src << ", " << n << " samples");
      StridedBuffers add(s, n, random);
      SaturatingAdd(add.dstAt(), s.dst, add.srcAt(), s.src, n);
      StridedBuffers copy(s, n, random);
      CopySamples(copy.dstAt(), s.dst, copy.srcAt(), s.src, n);

      for (size_t j = 0; j < add.dst.size(); ++j) {
        const size_t offset = j - StridedBuffers::kGuard;
        const bool mine = j >= StridedBuffers::kGuard && offset % s.dst == 0 && offset / s.dst < n;
        const size_t from = StridedBuffers::kGuard + offset / s.dst * s.src;
        ASSERT_EQ(add.dst[j], mine ? ReferenceSum(add.before[j], add.src[from]) : add.before[j]) << "add, slot " << j;
        ASSERT_EQ(copy.dst[j], mine ? copy.src[from] : copy.before[j]) << "copy, slot " << j;
      }
    }
  }
}

TEST(SampleOps, NullPointersChangeNothing) {
  int32_t samples[4] = {1, 2, 3, 4};
  SaturatingAdd(nullptr, 1, samples, 1, 4);
  SaturatingAdd(samples, 1, nullptr, 1, 4);
  CopySamples(samples, 1, nullptr, 1, 4);
  CopyOrAdd(1, nullptr, 1, SampleSource::Lane(samples, 1, 0, 4), 4);
  EXPECT_EQ(std::vector<int32_t>(samples, samples + 4), (std::vector<int32_t>{1, 2, 3, 4}));
}

// The first contributor replaces what the destination held, silence past the end of its source
// included; later ones add. A source that wraps in its ring lands in order.
TEST(CopyOrAdd, FirstContributorCopiesWithSilenceAfterItsSamplesLaterOnesAdd) {
  const int32_t ring[8] = {50, 60, 70, 0, 0, 0, 30, 40};
  const SampleSource wrapping{ring + 6, 2, ring, 3, 1};  // 30 40 | 50 60 70
  std::vector<int32_t> frames(14, 9);                    // 7 stereo frames

  CopyOrAdd(1, frames.data(), 2, wrapping, 7);
  EXPECT_EQ(frames, (std::vector<int32_t>{30, 9, 40, 9, 50, 9, 60, 9, 70, 9, 0, 9, 0, 9}));

  CopyOrAdd(2, frames.data(), 2, wrapping, 7);
  EXPECT_EQ(frames, (std::vector<int32_t>{60, 9, 80, 9, 100, 9, 120, 9, 140, 9, 0, 9, 0, 9}));

  CopyOrAdd(1, frames.data() + 1, 2, SampleSource{}, 7);
  EXPECT_EQ(frames, (std::vector<int32_t>{60, 0, 80, 0, 100, 0, 120, 0, 140, 0, 0, 0, 0, 0}));

  // A source longer than the period gives only the period.
  std::vector<int32_t> mono(3, 1);
  CopyOrAdd(1, mono.data(), 1, SampleSource::Lane(ring, 1, 0, 8), 3);
  EXPECT_EQ(mono, (std::vector<int32_t>{50, 60, 70}));
}

TEST(StereoPeaks, TopSevenBitsOfEachChannelsLargestMagnitude) {
  struct Row {
    int32_t sample;
    uint8_t peak;
  };
  const Row rows[] = {
      {1 << 30, 64},    {-1, 0},          {0, 0},
      {INT32_MAX, 127}, {INT32_MIN, 127}, {-(1 << 30), 63},  // the complement of -2^30 is 2^30 - 1
      {0x00FFFFFF, 0},  {0x01000000, 1},  {-0x01000001, 1},
  };
  for (const Row& row : rows) {
    // The row's sample in either channel at each frame of a run of small samples, so every lane
    // and the tail see it, and the other channel never does.
    for (uint32_t frames : {1u, 5u, 37u}) {
      for (uint32_t at = 0; at < 2 * frames; ++at) {
        std::vector<int32_t> period(2 * size_t{frames}, 0x100);
        period[at] = row.sample;
        uint8_t peaks[2] = {};
        StereoPeaks(true, period.data(), frames, peaks);
        ASSERT_EQ(peaks[at % 2], row.peak) << row.sample << " at " << at;
        ASSERT_EQ(peaks[1 - at % 2], 0) << row.sample << " at " << at;
      }
    }
  }
  const int32_t loud[2] = {INT32_MAX, INT32_MAX};
  uint8_t peaks[2] = {1, 1};
  StereoPeaks(false, loud, 1, peaks);
  EXPECT_EQ(peaks[0] | peaks[1], 0) << "no stream, no meter";
  peaks[0] = peaks[1] = 1;
  StereoPeaks(true, nullptr, 1, peaks);
  EXPECT_EQ(peaks[0] | peaks[1], 0);
}

// The operations above take the widest vector loops the processor has; each width's loops are
// checked here on their own against plain arithmetic, so the narrow ones are covered on a
// machine that never picks them.
TEST(SampleKernels, EachVectorWidthMatchesPlainArithmeticOnWhatItDoes) {
  std::vector<const SampleKernelTable*> widths = {&NarrowSampleKernels()};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) widths.push_back(&kSampleKernels8Lanes);
  if (__builtin_cpu_supports("avx512f")) widths.push_back(&kSampleKernels16Lanes);
#endif
  std::mt19937 random(5);
  const int32_t extremes[] = {INT32_MAX, INT32_MIN, -1, 0x40000000, -0x40000000};
  const auto sample = [&] { return random() % 2 == 0 ? extremes[random() % 5] : static_cast<int32_t>(random()); };
  for (const SampleKernelTable* width : widths) {
    for (uint32_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << width->name << ", " << n << " samples");
      std::vector<int32_t> a(n + 8), b(2 * size_t{n} + 8);
      for (auto& x : a) x = sample();
      for (auto& x : b) x = sample();

      std::vector<int32_t> dst = a;
      uint32_t done = width->addMono(dst.data(), b.data(), n);
      EXPECT_LE(done, n);
      EXPECT_GE(done + 32, n) << "most of the run in vectors";
      for (uint32_t i = 0; i < a.size(); ++i) ASSERT_EQ(dst[i], i < done ? ReferenceSum(a[i], b[i]) : a[i]) << i;

      // The stride-2 source is the second channel, so a loop reading past its last sample shows
      // under the address sanitizer.
      std::vector<int32_t> frames(b.begin(), b.begin() + 2 * size_t{n});
      const int32_t* second = frames.data() + 1;
      dst = a;
      done = n > 0 ? width->addFirstChannel(dst.data(), second, n) : 0;
      for (uint32_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(dst[i], i < done ? ReferenceSum(a[i], second[2 * i]) : a[i]) << i;
      dst = a;
      done = n > 0 ? width->copyFirstChannel(dst.data(), second, n) : 0;
      for (uint32_t i = 0; i < a.size(); ++i) ASSERT_EQ(dst[i], i < done ? second[2 * i] : a[i]) << i;

      uint32_t largest[2] = {};
      done = width->largestMagnitudes(b.data(), n, largest);
      uint32_t expected[2] = {};
      for (uint32_t i = 0; i < done; ++i) {
        const auto m = static_cast<uint32_t>(b[i] ^ (b[i] >> 31));
        expected[i % 2] = std::max(expected[i % 2], m);
      }
      EXPECT_EQ(largest[0], expected[0]);
      EXPECT_EQ(largest[1], expected[1]);

      // The stereo forms add into interleaved sums and leave the other channel's samples as
      // they were; the stride-2 source is exactly n frames, read from its start.
      std::vector<int32_t> start(2 * size_t{n} + 8);
      for (auto& x : start) x = sample();
      const auto expectSums = [&](const std::vector<int32_t>& sums, uint32_t done, auto added) {
        EXPECT_GE(done + 32, n) << "most of the run in vectors";
        for (uint32_t i = 0; i < sums.size(); ++i) {
          const std::optional<int32_t> sample = i / 2 < done ? added(i / 2, i % 2) : std::nullopt;
          ASSERT_EQ(sums[i], sample ? ReferenceSum(start[i], *sample) : start[i]) << i;
        }
      };
      std::vector<int32_t> sums = start;
      done = width->addZipped(sums.data(), a.data(), b.data(), n);
      expectSums(sums, done, [&](uint32_t f, uint32_t c) { return std::optional(c == 0 ? a[f] : b[f]); });
      for (uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "into channel " << channel);
        sums = start;
        done = width->addMonoIntoChannel(channel, sums.data(), a.data(), n);
        expectSums(sums, done, [&](uint32_t f, uint32_t c) { return c == channel ? std::optional(a[f]) : std::nullopt; });
        for (uint32_t from : {0u, 1u}) {
          sums = start;
          done = width->addChannelIntoChannel(channel, from, sums.data(), frames.data(), n);
          expectSums(sums, done, [&](uint32_t f, uint32_t c) {
            return c == channel ? std::optional(frames[2 * size_t{f} + from]) : std::nullopt;
          });
        }
      }
    }
  }
}
