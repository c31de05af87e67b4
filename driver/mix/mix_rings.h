#pragma once
// The clients' rings as the mix sees them: a ring of the ring tables, checked to hold what the
// mix reads and writes (32-bit samples, `stride` to a frame), with the identity of its header so
// a ring installed under several table indexes is advanced once per period. Dispatch level.

#include <array>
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
SampleSource ChannelOf(const MixRing& ring, const RingRegion& region, uint32_t channel);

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
  void Note(const MixRing& ring, uint32_t elements);
  void CommitAll();

 private:
  struct Entry {
    const void* identity;
    Ring ring;
    uint32_t elements;
  };
  // Every source of one period: owners 0-2 on two channels, owners 0 and 2 on four virtual ones.
  static constexpr size_t kMaxRings = 16;
  std::array<std::optional<Entry>, kMaxRings> entries_{};
  size_t size_ = 0;
};
