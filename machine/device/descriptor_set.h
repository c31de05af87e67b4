#pragma once
// The bytes the virtual device answers GET_DESCRIPTOR with: device descriptor, the one
// configuration with everything that belongs to it, and the string descriptors.

#include <cstdint>
#include <vector>

struct DescriptorSetOptions {
  // Written into the configuration's wTotalLength instead of the true length; 0 keeps the truth.
  uint16_t claimedTotalLength = 0;
  // Adds vendor-specific interface 4 with this many endpoints at alternate setting 0 (0: none).
  // At most 255; past 30 the endpoint addresses repeat, as only a broken device would have it.
  unsigned extraInterfaceEndpoints = 0;
};

struct DescriptorSet {
  std::vector<uint8_t> device;
  std::vector<uint8_t> configuration;
  std::vector<std::vector<uint8_t>> strings;  // by index; index 0 is the language table
};

DescriptorSet buildDescriptorSet(const DescriptorSetOptions& options = {});
// Our own device descriptor and strings around another configuration set, taken as it is.
DescriptorSet descriptorSetAround(std::vector<uint8_t> configuration);
