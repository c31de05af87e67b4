#include "driver/mix/mix_ring_cache.h"

#include <atomic>

namespace {

uint32_t LoadWord(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

// The adapter owns its headers but may lay a ring again in place without installing it again.
bool StillDescribes(const KernelRingHeader& header, const MixRing& ring) {
  return header.data == ring.ring.elements() && header.counters.capacity == ring.ring.capacity() &&
         header.counters.elementBytes == ring.ring.elementBytes() && header.channelsOrConsumed == ring.stride;
}

// The client may rewrite these words at any moment; one reading of each, compared with the
// snapshot the view was bounded with.
bool StillDescribes(const RingHeader& header, const MixRing& ring) {
  const uint8_t* elements = reinterpret_cast<const uint8_t*>(&header) + LoadWord(header.data);
  return elements == ring.ring.elements() && LoadWord(header.counters.capacity) == ring.ring.capacity() &&
         LoadWord(header.counters.elementBytes) == ring.ring.elementBytes();
}

}  // namespace

void MixRingCache::BeginPeriod(const RingTables& tables) {
  tables_ = &tables;
  generation_ = tables.generation();
}

MixRing* MixRingCache::Adapter(size_t index) {
  if (index >= kRingTableEntries) return nullptr;
  Slot& slot = adapter_[index];
  if (slot.builtAt == generation_) {
    if (slot.header == nullptr) return nullptr;
    if (slot.ring && StillDescribes(*static_cast<const KernelRingHeader*>(slot.header), *slot.ring)) {
      return &*slot.ring;
    }
  }
  slot.builtAt = generation_;
  slot.header = tables_->wdmHeader(index);
  slot.ring = AdapterRingAt(*tables_, index);
  return slot.ring ? &*slot.ring : nullptr;
}

MixRing* MixRingCache::Client(size_t index) {
  if (index >= kRingTableEntries) return nullptr;
  Slot& slot = client_[index];
  if (slot.builtAt == generation_ && slot.ring &&
      StillDescribes(*static_cast<const RingHeader*>(slot.ring->identity), *slot.ring)) {
    return &*slot.ring;
  }
  // Only a sound ring is kept: an empty entry, one caught mid-installation or a header that is
  // not (yet) a ring is looked up again next period, which costs little without a ring to bound.
  slot.builtAt = generation_;
  slot.ring = ClientRingAt(*tables_, index);
  return slot.ring ? &*slot.ring : nullptr;
}
