/*
 * Builds the mix's views of adapter and client rings once they hold aligned 32-bit samples. It
 * writes into their free elements either channel by channel, committing on an element's last lane,
 * or as whole elements at once.
 */
#include "driver/mix/mix_rings.h"

#include <cstring>

namespace {

constexpr uint32_t kSampleBytes = sizeof(int32_t);

bool HoldsAlignedSamples(const Ring& ring, uint32_t stride) {
  // The element size must equal stride samples exactly, computed in 64 bits so a large stride
  // cannot wrap; a stereo adapter ring needs 8-byte elements.
  return stride != 0 && ring.elementBytes() == uint64_t{kSampleBytes} * stride &&
         reinterpret_cast<uintptr_t>(ring.elements()) % alignof(int32_t) == 0;
}

int32_t* SamplesAt(uint8_t* element) { return reinterpret_cast<int32_t*>(element); }

}  // namespace

std::optional<MixRing> AdapterRingAt(const RingTables& tables, size_t index) {
  KernelRingHeader* header = tables.wdmHeader(index);
  if (header == nullptr) return std::nullopt;
  std::optional<Ring> ring = Ring::ofKernel(*header);
  // The channel count is read once, so the check and the stored stride use the same value.
  const uint32_t channels = header->channelsOrConsumed;
  if (!ring || !HoldsAlignedSamples(*ring, channels)) return std::nullopt;
  return MixRing{header, *ring, channels};
}

std::optional<MixRing> ClientRingAt(const RingTables& tables, size_t index) {
  std::optional<SharedRingView> view = tables.SharedRing(index);
  if (!view || !HoldsAlignedSamples(view->ring, 1)) return std::nullopt;
  return MixRing{view->header, view->ring, 1};
}

uint32_t WriteChannel(MixRing& ring, uint32_t channel, const int32_t* source, uint32_t sourceStride, uint32_t n) {
  const RingRegion region = ring.ring.peekWrite(n);
  if (region.count() == 0) return 0;
  const uint32_t position = channel % ring.stride;
  CopySamples(SamplesAt(region.first) + position, ring.stride, source, sourceStride, region.firstCount);
  if (region.wrappedCount != 0) {
    // The wrapped part continues the source after the samples already copied: with firstCount 100
    // it starts at source + 100 * sourceStride.
    CopySamples(SamplesAt(region.wrapped) + position, ring.stride, source + size_t{region.firstCount} * sourceStride,
                sourceStride, region.wrappedCount);
  }
  // Nothing is committed before the last lane, so each earlier lane's peekWrite sees the same free
  // region; a client ring's stride 1 commits on every call.
  if (position == ring.stride - 1) ring.ring.commitWrite(region.count());
  return region.count();
}

uint32_t WriteElements(MixRing& ring, const int32_t* elements, uint32_t n) {
  const RingRegion region = ring.ring.peekWrite(n);
  const size_t firstBytes = size_t{region.firstCount} * ring.ring.elementBytes();
  std::memcpy(region.first, elements, firstBytes);
  if (region.wrappedCount != 0) {
    std::memcpy(region.wrapped, reinterpret_cast<const uint8_t*>(elements) + firstBytes,
                size_t{region.wrappedCount} * ring.ring.elementBytes());
  }
  ring.ring.commitWrite(region.count());
  return region.count();
}

void RingConsumption::CommitAll() {
  for (size_t i = 0; i < size_; ++i) {
    // The view is const to the sources; committing moves only the ring's shared read counter.
    Ring ring = *entries_[i].ring;
    if (entries_[i].elements != 0) ring.commitRead(entries_[i].elements);
  }
  // Cleared so the next period starts with no rings noted and no hash bits set.
  size_ = 0;
  seen_ = 0;
}
