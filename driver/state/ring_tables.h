#pragma once
// The rings the mix reads and writes besides its own period rings, indexed
// 4 * owner + 2 * direction + channel (channels above 1 spill into the indexes that follow):
//   wdmRings    kernel rings the audio adapter installs; the adapter owns their memory and
//               withdraws them (installs null) before freeing it.
//   sharedRings rings the streaming client laid into a shared buffer. The client can rewrite
//               such a header at any moment, so the table keeps, beside the header's kernel
//               address, the end of the shared buffer it lies in, and every use goes through a
//               view bounded by that end.
//
// Installation runs at passive level (control requests, adapter messages), one installer at a
// time; lookups run at any level, concurrently with installation. A shared entry is two words,
// published under a sequence counter: a lookup that overlaps an installation finds no ring for
// that one period rather than a header paired with another buffer's end.
//
// Every installation or withdrawal moves the generation once its entry is published, so a reader
// may keep the views it built while the generation stands still and must rebuild them when it
// moves: an installer that frees a ring's memory after withdrawing it has moved the generation
// first.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/ring.h"

constexpr size_t kRingTableEntries = 16;

// Index of (owner, direction, channel); kRingTableEntries or more means no entry.
constexpr size_t RingTableIndex(uint32_t owner, uint32_t direction, uint32_t channel) {
  return size_t{4} * owner + size_t{2} * direction + channel;
}

// A shared ring as found in the table: its header (for the scratch word) and a bounded view.
struct SharedRingView {
  RingHeader* header;
  Ring ring;
};

class RingTables {
 public:
  // Out-of-range indexes install nothing and find nothing.
  void InstallWdmRing(size_t index, KernelRingHeader* header);
  KernelRingHeader* wdmHeader(size_t index) const;
  std::optional<Ring> WdmRing(size_t index) const;

  // `header` lies in a shared buffer that ends at `bufferEnd`; null header withdraws.
  void InstallSharedRing(size_t index, RingHeader* header, const void* bufferEnd);
  std::optional<SharedRingView> SharedRing(size_t index) const;

  // Zeroes the ring's elements and resets its counters, if one is installed there.
  void ClearAndResetWdmRing(size_t index);
  void ClearAndResetSharedRing(size_t index);

  void WithdrawAll();

  // Any level. Changes after every installation or withdrawal, never otherwise.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct SharedEntry {
    std::atomic<uint32_t> sequence{0};  // odd while an installation is under way
    std::atomic<RingHeader*> header{nullptr};
    std::atomic<const void*> bufferEnd{nullptr};
  };

  std::array<std::atomic<KernelRingHeader*>, kRingTableEntries> wdm_{};
  std::array<SharedEntry, kRingTableEntries> shared_{};
  std::atomic<uint64_t> generation_{0};
};
