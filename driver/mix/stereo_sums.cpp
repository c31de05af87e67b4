#include "driver/mix/stereo_sums.h"

#include <algorithm>
#include <cstddef>

namespace {

// The samples of a source from sample `at` on, as far as its wrap or its end; none past that.
struct Piece {
  const int32_t* samples;
  uint32_t count;
};

Piece PieceAt(const SampleSource& source, uint32_t at) {
  const uint32_t firstCount = source.first != nullptr ? source.firstCount : 0;
  if (at < firstCount) return {source.first + size_t{at} * source.stride, firstCount - at};
  const uint32_t intoWrapped = at - firstCount;
  if (source.wrapped != nullptr && intoWrapped < source.wrappedCount) {
    return {source.wrapped + size_t{intoWrapped} * source.stride, source.wrappedCount - intoWrapped};
  }
  return {nullptr, 0};
}

// Samples `at` to n of one source into its channel.
void AddChannelFrom(int32_t* frames, uint32_t channel, const SampleSource& source, uint32_t at, uint32_t n) {
  while (at < n) {
    const Piece piece = PieceAt(source, at);
    if (piece.count == 0) return;
    const uint32_t count = std::min(piece.count, n - at);
    SaturatingAddIntoChannel(frames + 2 * size_t{at}, channel, piece.samples - source.lane, source.stride,
                             source.lane, count);
    at += count;
  }
}

// Both channels of the same interleaved stereo frames: the frames are added as they lie.
bool OneStereoRing(const SampleSource& left, const SampleSource& right) {
  return left.stride == 2 && right.stride == 2 && left.lane == 0 && right.lane == 1 && left.first != nullptr &&
         right.first == left.first + 1 && right.firstCount == left.firstCount &&
         right.wrappedCount == left.wrappedCount && (left.wrappedCount == 0 || right.wrapped == left.wrapped + 1);
}

void AddStereoFrames(int32_t* frames, const SampleSource& left, uint32_t n) {
  for (uint32_t at = 0; at < n;) {
    const Piece piece = PieceAt(left, at);
    if (piece.count == 0) return;
    const uint32_t count = std::min(piece.count, n - at);
    SaturatingAdd(frames + 2 * size_t{at}, 1, piece.samples, 1, 2 * count);
    at += count;
  }
}

// Two mono sources zipped together as far as both have samples; returns how far that was.
uint32_t AddZippedWhileBoth(int32_t* frames, const SampleSource& left, const SampleSource& right, uint32_t n) {
  uint32_t at = 0;
  while (at < n) {
    const Piece l = PieceAt(left, at), r = PieceAt(right, at);
    const uint32_t count = std::min({l.count, r.count, n - at});
    if (count == 0) break;
    SaturatingAddZipped(frames + 2 * size_t{at}, l.samples, r.samples, count);
    at += count;
  }
  return at;
}

}  // namespace

void AddIntoStereo(int32_t* frames, const SampleSource* left, const SampleSource* right, uint32_t n) {
  if (frames == nullptr) return;
  uint32_t at = 0;
  if (left != nullptr && right != nullptr) {
    if (OneStereoRing(*left, *right)) {
      AddStereoFrames(frames, *left, n);
      return;
    }
    if (left->stride == 1 && right->stride == 1) at = AddZippedWhileBoth(frames, *left, *right, n);
  }
  if (left != nullptr) AddChannelFrom(frames, 0, *left, at, n);
  if (right != nullptr) AddChannelFrom(frames, 1, *right, at, n);
}
