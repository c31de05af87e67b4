#pragma once
// One half of the mix's copy of the settings block, taken again only when the block has changed:
// copying all of it every period costs more than a short period's arithmetic. Dispatch level,
// one period at a time.

#include <cstdint>

#include "driver/state/shared_settings.h"

class MixSettingsCache {
 public:
  // The settings for this period: one reading of the block, as of this period or an earlier one
  // with no change since.
  const MixerSettings& Refresh(const SharedSettings& shared) {
    const uint64_t generation = shared.generation();
    if (generation != generation_) {
      settings_ = shared.Load();
      generation_ = generation;
    }
    return settings_;
  }

 private:
  uint64_t generation_ = UINT64_MAX;
  MixerSettings settings_{};
};
