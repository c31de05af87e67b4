#pragma once
// The device's sample rates, in the order menus and settings validation use them.

#include <algorithm>
#include <array>
#include <cstdint>

constexpr std::array<uint32_t, 3> kSupportedRates = {44100, 48000, 96000};

constexpr bool isSupportedRate(int64_t rate) {
  return std::find(kSupportedRates.begin(), kSupportedRates.end(), rate) != kSupportedRates.end();
}
