/*
 * Copies the settings block in and out one 32-bit word at a time using relaxed atomic accesses,
 * then moves a release-ordered generation after each Store or SetWord. Readers compare generations
 * around Load to find out whether a copy may mix the old and new blocks; route() copies one
 * entry's words the same way.
 */
#include "driver/state/shared_settings.h"

#include "driver/state/shared_access.h"

namespace {
// The block is 78 aligned 32-bit words; walk it as such.
int32_t* words(MixerSettings& block) { return reinterpret_cast<int32_t*>(&block); }
const int32_t* words(const MixerSettings& block) { return reinterpret_cast<const int32_t*>(&block); }
}  // namespace

MixerSettings SharedSettings::Load() const {
  MixerSettings copy;
  // A Load that overlaps a Store can return a mix of old and new words; the generation that moves
  // after the Store is what shows this.
  for (size_t i = 0; i < kMixerSettingsWords; ++i) words(copy)[i] = LoadShared(words(block_)[i]);
  return copy;
}

void SharedSettings::Store(const MixerSettings& settings) {
  for (size_t i = 0; i < kMixerSettingsWords; ++i) StoreShared(words(block_)[i], words(settings)[i]);
  generation_.fetch_add(1, std::memory_order_release);
}

int32_t SharedSettings::word(size_t index) const {
  return index < kMixerSettingsWords ? LoadShared(words(block_)[index]) : 0;
}

void SharedSettings::SetWord(size_t index, int32_t value) {
  // An out-of-range index changes nothing, including the generation.
  if (index >= kMixerSettingsWords) return;
  StoreShared(words(block_)[index], value);
  generation_.fetch_add(1, std::memory_order_release);
}

RouteEntry SharedSettings::route(size_t entry) const {
  RouteEntry copy{};
  // An out-of-range entry comes back zeroed.
  if (entry >= kRouteEntryCount) return copy;
  const int32_t* source = &block_.routes[entry].routeEnabled;
  auto* target = reinterpret_cast<int32_t*>(&copy);
  // This walks sizeof(RouteEntry) / 4 words starting at routeEnabled, so it relies on the entry
  // being int32 words that begin with that field.
  for (size_t i = 0; i < sizeof(RouteEntry) / 4; ++i) target[i] = LoadShared(source[i]);
  return copy;
}
