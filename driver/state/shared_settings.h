#pragma once
// The current settings block. Control requests replace it at passive level while the mix reads
// route entries and virtual-mix switches at dispatch level, so it is read and written word by
// word with single atomic accesses: a reader may see a mix of the old and the new block during a
// replacement, but every word it sees is one that passed the settings rules.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "formats/mixer_settings.h"

class SharedSettings {
 public:
  MixerSettings Load() const;
  void Store(const MixerSettings& settings);

  int32_t word(size_t index) const;
  void SetWord(size_t index, int32_t value);
  RouteEntry route(size_t entry) const;

  // Moves on after every change, once its words are stored. A reader may keep a copy while the
  // generation stands still; a copy taken during a change (which may be mixed, as above) is
  // followed by a move, so it is taken again.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  MixerSettings block_{};
  std::atomic<uint64_t> generation_{0};
};
