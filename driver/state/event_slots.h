#pragma once
// The device's three event slots. Each holds a referenced kernel event (a user event referenced
// by handle) or nothing. Clients set and clear them at passive level; the completion path signals
// the buffer-switch event at dispatch level, so slot changes and signals meet under a spin lock,
// and a replaced event is dereferenced only once no signal can still be using it.

#include <cstdint>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io.h"
#include "platform/kernel/spinlock.h"

enum class EventSlot : uint32_t {
  RateChange = 0,
  BufferSwitch = 1,
  DeviceRemoved = 2,
};

class EventSlots {
 public:
  static constexpr uint32_t kSlotCount = 3;
  static constexpr int kRemovalSignals = 6;

  EventSlots();
  ~EventSlots() { EmptyAll(); }
  EventSlots(const EventSlots&) = delete;
  EventSlots& operator=(const EventSlots&) = delete;

  // Passive level, in the context of the process that owns `handle`. A non-zero handle is
  // referenced as an event (user-mode access) and stored; 0 empties the slot. The event the slot
  // held before is released either way. On failure the status of the reference is returned and
  // the slot is empty. `owner`: the file the request came on (null: none), whose cleanup empties
  // the slot.
  NTSTATUS SetEventSlot(EventSlot slot, HANDLE handle, PFILE_OBJECT owner = nullptr);
  // Passive level. The cleanup of `owner`: empties the slots it set last (a client that died
  // without clearing them leaves no reference behind); others' stay.
  void EmptySlotsOf(PFILE_OBJECT owner);
  // Up to dispatch level. Sets the slot's event (no priority increment); nothing when empty.
  void SignalEvent(EventSlot slot);
  // Passive level. The device is going away: the device-removed event is set six times in a row,
  // then every slot is emptied.
  void SignalRemoval();
  // Passive level. Releases every held event.
  void EmptyAll();

  bool holdsEvent(EventSlot slot) const;

 private:
  PKEVENT Exchange(EventSlot slot, PKEVENT event, PFILE_OBJECT owner = nullptr);

  mutable KSPIN_LOCK lock_;
  PKEVENT events_[kSlotCount] = {};
  PFILE_OBJECT owners_[kSlotCount] = {};  // compared, never followed
};
