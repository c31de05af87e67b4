#pragma once
// The views one half of the mix built from the ring tables, kept from period to period. Building
// a client ring's view (the table's sequence check, the bounds against its shared buffer) costs
// more than most periods' arithmetic, so a view is rebuilt only when the tables' generation moved
// or the header's geometry no longer matches the view's snapshot. Either way a view lives at most
// to the end of the period in which its ring was withdrawn, as an uncached one would.
//
// Dispatch level, one period at a time: each half of the mix keeps its own cache, since the two
// halves may run on two processors at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/mix/mix_rings.h"
#include "driver/state/ring_tables.h"

class MixRingCache {
 public:
  // At the start of every period, before any lookup.
  void BeginPeriod(const RingTables& tables);

  // As AdapterRingAt and ClientRingAt for this period; null when absent. The pointer is good
  // until the next BeginPeriod. The check of a kept view is inline: the mix asks for every
  // source of every period.
  MixRing* Adapter(size_t index) {
    if (index < kRingTableEntries) {
      Slot& slot = adapter_[index];
      if (slot.builtAt == generation_ && slot.ring && StillDescribes(*slot.ring)) return &*slot.ring;
    }
    return LookUpAdapter(index);
  }
  MixRing* Client(size_t index) {
    if (index < kRingTableEntries) {
      Slot& slot = client_[index];
      if (slot.builtAt == generation_ && slot.ring && StillDescribesClient(*slot.ring)) return &*slot.ring;
    }
    return LookUpClient(index);
  }

 private:
  struct Slot {
    uint64_t builtAt = kNever;
    const void* header = nullptr;  // adapter slots: the header as installed, null when none was
    std::optional<MixRing> ring;
  };
  static constexpr uint64_t kNever = UINT64_MAX;

  static uint32_t LoadWord(const uint32_t& word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
  }
  // The adapter owns its headers but may lay a ring again in place without installing it again.
  static bool StillDescribes(const MixRing& ring) {
    const auto& header = *static_cast<const KernelRingHeader*>(ring.identity);
    return header.data == ring.ring.elements() && header.counters.capacity == ring.ring.capacity() &&
           header.counters.elementBytes == ring.ring.elementBytes() && header.channelsOrConsumed == ring.stride;
  }
  // The client may rewrite these words at any moment; one reading of each, compared with the
  // snapshot the view was bounded with.
  static bool StillDescribesClient(const MixRing& ring) {
    const auto& header = *static_cast<const RingHeader*>(ring.identity);
    const uint8_t* elements = reinterpret_cast<const uint8_t*>(&header) + LoadWord(header.data);
    return elements == ring.ring.elements() && LoadWord(header.counters.capacity) == ring.ring.capacity() &&
           LoadWord(header.counters.elementBytes) == ring.ring.elementBytes();
  }
  MixRing* LookUpAdapter(size_t index);
  MixRing* LookUpClient(size_t index);

  const RingTables* tables_ = nullptr;
  uint64_t generation_ = kNever;
  std::array<Slot, kRingTableEntries> adapter_{};
  std::array<Slot, kRingTableEntries> client_{};
};
