/*
 * Keeps one atomic word per (owner, direction) at index owner·kDirectionCount + direction. Every
 * accessor checks owner, direction and channel first, so out-of-range values read 0 or change
 * nothing. Save and Restore copy all the words one by one, letting a caller put back the running
 * channels after something has cleared them.
 */
#include "driver/state/channel_masks.h"

namespace {
// Relaxed order: each operation is atomic on its own word but orders no other memory.
constexpr auto kOrder = std::memory_order_relaxed;
}

uint32_t ChannelMasks::word(uint32_t owner, uint32_t direction) const {
  return Valid(owner, direction) ? words_[Index(owner, direction)].load(kOrder) : 0;
}

bool ChannelMasks::IsSet(uint32_t owner, uint32_t direction, uint32_t channel) const {
  // The range test comes first, so the word is never shifted by 32 or more.
  return channel < kBitsPerWord && (word(owner, direction) >> channel & 1) != 0;
}

void ChannelMasks::Set(uint32_t owner, uint32_t direction, uint32_t channel) {
  if (!Valid(owner, direction) || channel >= kBitsPerWord) return;
  // The atomic OR keeps bits set concurrently by other callers in the same word.
  words_[Index(owner, direction)].fetch_or(1u << channel, kOrder);
}

void ChannelMasks::Clear(uint32_t owner, uint32_t direction, uint32_t channel) {
  if (!Valid(owner, direction) || channel >= kBitsPerWord) return;
  words_[Index(owner, direction)].fetch_and(~(1u << channel), kOrder);
}

bool ChannelMasks::OwnerActive(uint32_t owner, uint32_t direction) const {
  return (word(owner, direction) & kActiveBits) != 0;
}

bool ChannelMasks::OwnerActive(uint32_t owner) const {
  return OwnerActive(owner, DIRECTION_PLAYBACK) || OwnerActive(owner, DIRECTION_CAPTURE);
}

bool ChannelMasks::AnyChannelActive() const {
  for (const auto& w : words_) {
    if ((w.load(kOrder) & kActiveBits) != 0) return true;
  }
  return false;
}

ChannelMasks::Snapshot ChannelMasks::Save() const {
  Snapshot saved;
  // The words are read one at a time, so a change made during the copy may show in some words
  // only.
  for (uint32_t i = 0; i < kWords; ++i) saved[i] = words_[i].load(kOrder);
  return saved;
}

void ChannelMasks::Restore(const Snapshot& saved) {
  for (uint32_t i = 0; i < kWords; ++i) words_[i].store(saved[i], kOrder);
}

void ChannelMasks::ClearAll() {
  for (auto& w : words_) w.store(0, kOrder);
}
