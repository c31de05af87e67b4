/*
 * Keeps one callback per slot and calls it from the playback and capture paths. A registration
 * writes the two records of its slot in turn and publishes the new one with a release store, so a
 * reader's acquire load sees the whole record. A null context unpublishes the slot.
 */
#include "driver/state/adapter_notifications.h"

AdapterNotifications::AdapterNotifications() = default;

bool AdapterNotifications::Register(int32_t m0, int32_t m1, int32_t m2, NotificationRoutine function, void* context) {
  // Computed in 64 bits so large inputs cannot overflow before the range check. For example, (1,
  // 0, 6) gives 262.
  const int64_t index = 256 * int64_t{m0} + 16 * int64_t{m1} + m2;
  if (index < 0 || index >= static_cast<int64_t>(slots_.size())) return false;
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (context == nullptr) {
    slot.published.store(nullptr, std::memory_order_release);
    return true;
  }
  // Alternating the records leaves the previously published one untouched while the new one is
  // written.
  Entry& record = slot.records[slot.nextRecord];
  slot.nextRecord ^= 1;
  record = Entry{function, context};
  slot.published.store(&record, std::memory_order_release);
  return true;
}

void AdapterNotifications::Clear() {
  for (Slot& slot : slots_) slot.published.store(nullptr, std::memory_order_release);
}

void AdapterNotifications::Call(int32_t m0, int32_t m2) const {
  const Entry* entry = slots_[notificationIndex(m0, 0, m2)].published.load(std::memory_order_acquire);
  if (entry != nullptr && entry->function != nullptr) entry->function(m0, m2, entry->context);
}

void AdapterNotifications::PlaybackFramesSent() const {
  Call(0, 0);
  Call(0, 6);
}

void AdapterNotifications::CaptureFramesReceived() const {
  Call(1, 2);
  Call(1, 6);
}
