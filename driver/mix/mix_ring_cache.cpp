#include "driver/mix/mix_ring_cache.h"

void MixRingCache::BeginPeriod(const RingTables& tables) {
  tables_ = &tables;
  generation_ = tables.generation();
}

MixRing* MixRingCache::LookUpAdapter(size_t index) {
  if (index >= kRingTableEntries) return nullptr;
  Slot& slot = adapter_[index];
  if (slot.builtAt == generation_ && slot.header == nullptr) return nullptr;
  slot.builtAt = generation_;
  slot.header = tables_->wdmHeader(index);
  slot.ring = AdapterRingAt(*tables_, index);
  return slot.ring ? &*slot.ring : nullptr;
}

MixRing* MixRingCache::LookUpClient(size_t index) {
  if (index >= kRingTableEntries) return nullptr;
  Slot& slot = client_[index];
  // Only a sound ring is kept: an empty entry, one caught mid-installation or a header that is
  // not (yet) a ring is looked up again next period, which costs little without a ring to bound.
  slot.builtAt = generation_;
  slot.ring = ClientRingAt(*tables_, index);
  return slot.ring ? &*slot.ring : nullptr;
}
