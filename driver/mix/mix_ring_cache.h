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
  // until the next BeginPeriod.
  MixRing* Adapter(size_t index);
  MixRing* Client(size_t index);

 private:
  struct Slot {
    uint64_t builtAt = kNever;
    const void* header = nullptr;  // adapter slots: the header as installed, null when none was
    std::optional<MixRing> ring;
  };
  static constexpr uint64_t kNever = UINT64_MAX;

  const RingTables* tables_ = nullptr;
  uint64_t generation_ = kNever;
  std::array<Slot, kRingTableEntries> adapter_{};
  std::array<Slot, kRingTableEntries> client_{};
};
