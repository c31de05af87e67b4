#include "driver/state/event_slots.h"

#include <atomic>

#include "platform/kernel/event_signal.h"
#include "platform/kernel/object.h"

namespace {
uint32_t indexOf(EventSlot slot) { return static_cast<uint32_t>(slot); }
}  // namespace

EventSlots::EventSlots() { KeInitializeSpinLock(&lock_); }

// A slot's event is read by a signal without the lock when it may be empty, so it is stored whole.
PKEVENT EventSlots::Exchange(EventSlot slot, PKEVENT event, PFILE_OBJECT owner) {
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  PKEVENT previous = std::atomic_ref<PKEVENT>(events_[indexOf(slot)]).exchange(event);
  owners_[indexOf(slot)] = event != nullptr ? owner : nullptr;
  KeReleaseSpinLock(&lock_, oldLevel);
  return previous;
}

NTSTATUS EventSlots::SetEventSlot(EventSlot slot, HANDLE handle, PFILE_OBJECT owner) {
  PAGED_CODE();
  if (indexOf(slot) >= kSlotCount) return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (handle != nullptr) {
    status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) object = nullptr;
  }
  // Signals take the lock too, so once Exchange returns none of them still uses the old event.
  PKEVENT previous = Exchange(slot, static_cast<PKEVENT>(object), owner);
  if (previous != nullptr) ObDereferenceObject(previous);
  return status;
}

void EventSlots::EmptySlotsOf(PFILE_OBJECT owner) {
  PAGED_CODE();
  if (owner == nullptr) return;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    PKEVENT taken = nullptr;
    KIRQL oldLevel;
    KeAcquireSpinLock(&lock_, &oldLevel);
    if (owners_[i] == owner) {
      taken = std::atomic_ref<PKEVENT>(events_[i]).exchange(nullptr);
      owners_[i] = nullptr;
    }
    KeReleaseSpinLock(&lock_, oldLevel);
    if (taken != nullptr) ObDereferenceObject(taken);
  }
}

void EventSlots::SignalEvent(EventSlot slot) {
  if (indexOf(slot) >= kSlotCount) return;
  // The completion path signals every period, mostly with no client's event in the slot: an
  // empty slot is seen without the lock. A held event is set under it, so that no change can
  // release the event meanwhile; the set is a single write (its previous state is not asked for).
  if (std::atomic_ref<PKEVENT>(events_[indexOf(slot)]).load() == nullptr) return;
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  if (PKEVENT event = events_[indexOf(slot)]) KiSignalEvent(event);
  KeReleaseSpinLock(&lock_, oldLevel);
}

void EventSlots::SignalRemoval() {
  PAGED_CODE();
  for (int i = 0; i < kRemovalSignals; ++i) SignalEvent(EventSlot::DeviceRemoved);
  EmptyAll();
}

void EventSlots::EmptyAll() {
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (PKEVENT previous = Exchange(static_cast<EventSlot>(i), nullptr)) ObDereferenceObject(previous);
  }
}

bool EventSlots::holdsEvent(EventSlot slot) const {
  if (indexOf(slot) >= kSlotCount) return false;
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  bool holds = events_[indexOf(slot)] != nullptr;
  KeReleaseSpinLock(&lock_, oldLevel);
  return holds;
}
