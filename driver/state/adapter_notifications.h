#pragma once
// The audio adapter's position notifications: a table of 512 registrations {valid, function,
// context} that the adapter fills through MessageDispatch and the streaming engine calls every
// 256 frames. Only four entries are ever called: (0,0,0) and (0,0,6) when playback frames have
// been sent, (1,0,2) and (1,0,6) when capture frames have been received.
//
// Registration runs at passive or dispatch level on the adapter's thread while the completion
// path reads the table on other processors: each entry is published with one atomic pointer
// to an immutable record pair, so a reader sees either the old or the new registration whole,
// never a function of one with the context of the other. No lock, no allocation.

#include <array>
#include <atomic>
#include <cstdint>

#include "formats/usb_audio_interface.h"

class AdapterNotifications {
 public:
  AdapterNotifications();
  AdapterNotifications(const AdapterNotifications&) = delete;
  AdapterNotifications& operator=(const AdapterNotifications&) = delete;

  // Entry 256·m0 + 16·m1 + m2 := {valid = context ≠ 0, function, context}. Returns false (nothing
  // stored) when the index lies outside the table.
  bool Register(int32_t m0, int32_t m1, int32_t m2, NotificationRoutine function, void* context);
  // Removes every registration (device start and removal).
  void Clear();

  // Dispatch level, from the completion path.
  void PlaybackFramesSent() const;      // entries (0,0,0), (0,0,6)
  void CaptureFramesReceived() const;   // entries (1,0,2), (1,0,6)

 private:
  struct Entry {
    NotificationRoutine function = nullptr;
    void* context = nullptr;
  };
  // Two records per entry, written alternately, so a reader holding the published one is never
  // overwritten by the next registration of the same entry but one (registrations of one entry
  // come from one adapter thread, far apart in time compared with one call).
  struct Slot {
    std::atomic<const Entry*> published{nullptr};
    Entry records[2];
    uint32_t nextRecord = 0;
  };

  void Call(int32_t m0, int32_t m2) const;

  std::array<Slot, kNotificationTableEntries> slots_;
};
