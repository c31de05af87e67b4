#pragma once
// The clients' rings as the mix sees them: a ring of the ring tables, checked to hold what the
// mix reads and writes (32-bit samples, `stride` to a frame), with the identity of its header so
// a ring installed under several table indexes is advanced once per period. Dispatch level.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/mix/sample_ops.h"
#include "driver/state/ring_tables.h"
#include "formats/ring.h"

struct MixRing {
  const void* identity;
  Ring ring;
  uint32_t stride;  // samples per element: the adapter ring's channel count, 1 for a client ring
};

// An adapter ring at `index`: elements of `channelsOrConsumed` samples. Absent when nothing is
// installed or the header describes anything else.
std::optional<MixRing> AdapterRingAt(const RingTables& tables, size_t index);
// A client ring at `index`, through the table's view bounded by its shared buffer: mono 32-bit
// elements. Absent when nothing is installed or the client's header (which it may rewrite at
// any time) describes anything else.
std::optional<MixRing> ClientRingAt(const RingTables& tables, size_t index);

// Sample `channel` (modulo the ring's stride) of each element of `region`.
inline SampleSource ChannelOf(const MixRing& ring, const RingRegion& region, uint32_t channel) {
  const uint32_t lane = channel % ring.stride;
  SampleSource source;
  source.stride = ring.stride;
  source.lane = lane;
  if (region.firstCount != 0) {
    source.first = reinterpret_cast<const int32_t*>(region.first) + lane;
    source.firstCount = region.firstCount;
  }
  if (region.wrappedCount != 0) {
    source.wrapped = reinterpret_cast<const int32_t*>(region.wrapped) + lane;
    source.wrappedCount = region.wrappedCount;
  }
  return source;
}

// Writes n samples of `source` (stride `sourceStride`) into sample `channel` (modulo the
// stride) of the ring's next free elements, as many as are free: unread elements are never
// overwritten, and what does not fit is dropped. The element's last channel commits them, so an
// interleaved ring filled channel by channel becomes readable once, whole. Returns the elements
// written.
uint32_t WriteChannel(MixRing& ring, uint32_t channel, const int32_t* source, uint32_t sourceStride, uint32_t n);

// Writes n whole elements (`stride` samples each) from `elements` into the ring's next free
// elements, as many as are free, and commits them. Returns the elements written.
uint32_t WriteElements(MixRing& ring, const int32_t* elements, uint32_t n);

// The rings the playback mix read this period and how far, each committed once at the end.
class RingConsumption {
 public:
  // `elements` read from the ring's read position; reading the same ring again keeps the
  // furthest point read.
  void Note(const MixRing& ring, uint32_t elements) {
    // Most rings are new to the period: a bit per identity hash spares them the search.
    const uint64_t bit = uint64_t{1} << ((reinterpret_cast<uintptr_t>(ring.identity) * 0x9E3779B97F4A7C15u) >> 58);
    if ((seen_ & bit) != 0) {
      for (size_t i = 0; i < size_; ++i) {
        if (entries_[i].identity != ring.identity) continue;
        if (elements > entries_[i].elements) entries_[i].elements = elements;
        return;
      }
    }
    if (size_ == kMaxRings) return;
    seen_ |= bit;
    entries_[size_++] = Entry{ring.identity, &ring.ring, elements};
  }
  void CommitAll();

 private:
  // The ring is the cache's view, good for the period.
  struct Entry {
    const void* identity;
    const Ring* ring;
    uint32_t elements;
  };
  // Every source of one period: owners 0-2 on two channels, owners 0 and 2 on four virtual ones.
  static constexpr size_t kMaxRings = 16;
  Entry entries_[kMaxRings];  // the first size_ are in use
  size_t size_ = 0;
  uint64_t seen_ = 0;
};
