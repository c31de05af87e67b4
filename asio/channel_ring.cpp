/*
 * Gives the driver and the buffer thread plain calls on the channel rings in shared memory. Each
 * call first makes a checked view of the ring from its header, and does nothing or returns 0 when
 * that view is refused.
 */
#include "asio/channel_ring.h"

#include <optional>

#include "formats/ring.h"

namespace {

// The view covers the header and the slot it begins; Ring::ofShared yields nothing when the
// header's geometry does not fit.
std::optional<Ring> viewOf(RingHeader* header) {
  return Ring::ofShared(*header, reinterpret_cast<const uint8_t*>(header) + kChannelRingSlotBytes);
}

}  // namespace

int32_t ringInit(RingHeader* header, uint32_t capacity) {
  // Larger capacities are refused here, before the shared ring is laid.
  if (capacity > kChannelRingCapacity) return -1;
  return Ring::initShared(*header, kChannelRingHeaderBytes, capacity, kChannelRingElementBytes) ? 0 : -1;
}

uint32_t ringFill(RingHeader* header) {
  std::optional<Ring> ring = viewOf(header);
  return ring ? ring->filled() : 0;
}

void ringReset(RingHeader* header) {
  if (std::optional<Ring> ring = viewOf(header)) ring->reset();
}

uint32_t ringRead(RingHeader* header, int32_t* destination, uint32_t n) {
  std::optional<Ring> ring = viewOf(header);
  return ring ? ring->read(destination, n) : 0;
}

uint32_t ringWrite(RingHeader* header, const int32_t* source, uint32_t n) {
  std::optional<Ring> ring = viewOf(header);
  return ring ? ring->write(source, n) : 0;
}
