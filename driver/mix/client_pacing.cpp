#include "driver/mix/client_pacing.h"

#include <atomic>

#include "driver/mix/mix_rings.h"
#include "driver/state/shared_access.h"

void PaceClient(MixStateView state, uint32_t periodFrames) {
  const ChannelMasks& masks = state.channelMasks();
  if (!masks.OwnerActive(OWNER_ASIO)) return;
  StatusBlock& status = *state.statusBlock();
  if (masks.OwnerActive(OWNER_ASIO, DIRECTION_CAPTURE)) {
    StoreShared(status.clientFrameCounter, 0u);
  } else {
    StoreShared(status.clientFrameCounter, LoadShared(status.clientFrameCounter) + periodFrames);
  }
  state.events().SignalEvent(EventSlot::BufferSwitch);
}

void CountDownClientPrime(MixStateView state) {
  int32_t& word = state.statusBlock()->clientPrimeCount;
  int32_t prime = LoadShared(word);
  if (prime == 0) return;
  // The client writes this word too. One attempt only: if it changed the count meanwhile, its
  // value stands and counts down from the next period. A negative count counts down through the
  // wrap, never into an overflow.
  const auto next = static_cast<int32_t>(static_cast<uint32_t>(prime) - 1);
  if (!std::atomic_ref<int32_t>(word).compare_exchange_strong(prime, next, std::memory_order_relaxed)) return;
  if (next != 0 || !state.channelMasks().OwnerActive(OWNER_ASIO)) return;
  for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
    if (std::optional<MixRing> ring =
            ClientRingAt(state.rings(), RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, channel))) {
      ring->ring.clear();
      ring->ring.commitWrite(1);
    }
  }
}
