/*
 * Keeps two tables of ring headers. A WDM entry is one atomic pointer, stored with release order
 * and loaded with acquire order. A shared entry pairs a header with its buffer end under a
 * sequence counter that is odd while it is being written; SharedRing gives no ring when the
 * counter is odd or moves during its read. Each installation moves the generation after the entry
 * is stored, and the clear, reset and withdraw helpers go through these same paths.
 */
#include "driver/state/ring_tables.h"

void RingTables::InstallWdmRing(size_t index, KernelRingHeader* header) {
  if (index >= kRingTableEntries) return;
  wdm_[index].store(header, std::memory_order_release);
  // Because the generation moves after the store, a reader that sees the new generation also sees
  // the new pointer.
  generation_.fetch_add(1, std::memory_order_release);
}

KernelRingHeader* RingTables::wdmHeader(size_t index) const {
  return index < kRingTableEntries ? wdm_[index].load(std::memory_order_acquire) : nullptr;
}

std::optional<Ring> RingTables::WdmRing(size_t index) const {
  KernelRingHeader* header = wdmHeader(index);
  if (header == nullptr) return std::nullopt;
  return Ring::ofKernel(*header);
}

void RingTables::InstallSharedRing(size_t index, RingHeader* header, const void* bufferEnd) {
  if (index >= kRingTableEntries) return;
  SharedEntry& entry = shared_[index];
  // Only one installer runs at a time, so a plain load followed by a store is enough to make the
  // counter odd.
  uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
  entry.sequence.store(sequence + 1, std::memory_order_relaxed);
  // The fence orders the odd counter before the new words, so a reader that sees any new word also
  // sees the counter change.
  std::atomic_thread_fence(std::memory_order_release);
  entry.header.store(header, std::memory_order_relaxed);
  // A withdrawal clears the end as well, so no old end stays paired with a later header.
  entry.bufferEnd.store(header != nullptr ? bufferEnd : nullptr, std::memory_order_relaxed);
  entry.sequence.store(sequence + 2, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
}

std::optional<SharedRingView> RingTables::SharedRing(size_t index) const {
  if (index >= kRingTableEntries) return std::nullopt;
  const SharedEntry& entry = shared_[index];
  uint32_t before = entry.sequence.load(std::memory_order_acquire);
  // An odd counter means an installation is under way, so this period finds no ring.
  if (before % 2 != 0) return std::nullopt;
  RingHeader* header = entry.header.load(std::memory_order_relaxed);
  const void* bufferEnd = entry.bufferEnd.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // If the counter moved, the two words may come from different installations, so both are
  // discarded.
  if (entry.sequence.load(std::memory_order_relaxed) != before || header == nullptr) return std::nullopt;
  // The view is built from this single consistent read of the pair; a pair that ofShared rejects
  // gives no ring.
  std::optional<Ring> ring = Ring::ofShared(*header, bufferEnd);
  if (!ring) return std::nullopt;
  return SharedRingView{header, *ring};
}

void RingTables::ClearAndResetWdmRing(size_t index) {
  if (auto ring = WdmRing(index)) {
    ring->clear();
    ring->reset();
  }
}

void RingTables::ClearAndResetSharedRing(size_t index) {
  if (auto view = SharedRing(index)) {
    view->ring.clear();
    view->ring.reset();
  }
}

void RingTables::WithdrawAll() {
  for (size_t i = 0; i < kRingTableEntries; ++i) {
    InstallWdmRing(i, nullptr);
    InstallSharedRing(i, nullptr, nullptr);
  }
}
