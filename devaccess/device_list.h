#pragma once
// The device access library: the one way user-mode code reaches the USB audio driver (and the
// audio adapter's notices). A DeviceList holds a client's open handles to the driver's device
// interface; each command operation fills a fresh command block, sends it on the selected handle
// and returns the one result its callers need. The same source serves the streaming client and
// the control panel; each uses the operations it needs.
//
// No operation takes a lock, retries or reports anything but its result: a client that uses one
// list from several threads serialises select() and the command that follows itself.

#include <cstdint>

#include "formats/mixer_settings.h"
#include "formats/status_block.h"
#include "platform/base/guiddef.h"
#include "platform/win32/windows_types.h"

class DeviceList {
 public:
  static constexpr int32_t kMaxDevices = 8;

  // A new list is empty: no handles, count, current and refs all 0.
  DeviceList() = default;
  // Closes the handles still held.
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // Opens every present interface of `interfaceClass` in the order listed, keeping those that
  // answer the interface version `major`.`minor` (others are closed). Handles already held are
  // closed first. At most kMaxDevices are kept: a further accepted device is closed again. Leaves
  // current = count, so callers select() before sending. Returns count (0 when the interface
  // list cannot be had).
  int32_t discover(const GUID& interfaceClass, uint32_t major, uint32_t minor);
  // discover() of the USB driver's interface, version 1.0, only while the list is empty; returns
  // count.
  int32_t ensureDiscovered();
  // current = count - 1 - index when index + 1 <= count, else count - 1: index 0 names the device
  // found last.
  void select(int32_t index);
  // Closes the handles from the last to the first; count and current become 0.
  void closeAll();
  // Whether the selected device still answers version 1.0.
  bool checkVersion();

  // Reference count for a list that several owners share. A list used this way is created with
  // new; release() deletes it when the count reaches 0.
  void addRef();
  void release();

  int32_t count() const { return count_; }
  int32_t current() const { return current_; }
  int32_t refs() const { return refs_; }
  // The handle in `slot`, or null (an empty slot or an index outside the list).
  HANDLE handle(int32_t slot) const;

  // Commands on the selected device. "Success flag" results are the device-control call's own
  // result: nonzero on success.

  // Success flag. Registers `event` as the buffer-switch event (null clears it).
  BOOL setBufferSwitchEvent(HANDLE event);
  // Success flag of the rate command, bracketed by the adapter's notices of the change:
  // notifyAdapterRateChangeBegin(oldRate, newRate) before it, notifyAdapterRateChangeEnd(newRate)
  // after it, whatever its outcome.
  BOOL setSampleRateFromClient(uint32_t oldRate, uint32_t newRate);
  // Success flag. Asks for a shared buffer of `size` bytes under `key`; the driver writes its
  // user address into `*resultAddress`. Size 0 releases every shared buffer of the client.
  BOOL mapSharedBuffer(void** resultAddress, uint32_t size, uintptr_t key);
  // Starts (start = 1) or stops (0) the playback and capture channels of the masks (bits 0-1).
  // Returns the answer word (0 from the driver), or `start` without sending anything when no
  // device is selected.
  uint32_t startStopClientPairs(uint32_t playMask, uint32_t captureMask, uint32_t start);
  // The driver's answer: 0 when no streaming client is active, else its prime count.
  uint32_t queryClientRunning();
  // Success flag. Maps (attach) or unmaps the status block for the streaming client. Sends
  // *block and *key; afterwards *block and *key hold what the driver answered, whatever the
  // outcome (a null pointer is sent as 0 and not written).
  BOOL mapStatusBlock(bool attach, uintptr_t* key, StatusBlock** block);
  // 0 when the driver took the ring, 1 when the call failed. Installs `ring` (a user address
  // inside a shared buffer of `key`; null withdraws) for (direction: 0 playback, 1 capture,
  // channel). Callers pass flag 1.
  uint32_t setClientChannelBuffer(uint32_t direction, uint32_t channel, void* ring, uintptr_t key, uint32_t flag);
  // Success flag. Copies the driver's settings block into `*settings`.
  BOOL getMixerSettings(MixerSettings* settings);
  // Sends `settings` as the new settings block (from a copy of its own). No result.
  void setMixerSettings(const MixerSettings& settings);
  // Maps (attach) or unmaps the status block for the panel. On success stores a nonzero answered
  // address into *block and a nonzero answered mapping handle into *key and returns the mapping
  // handle; on failure sets both (when given) to 0 and returns 0.
  uint32_t mapPanelStatusBlock(bool attach, uintptr_t* key, StatusBlock** block);
  // Success flag. Buffer size in frames; `refuseWhileStreaming` 1 refuses while any channel runs
  // (callers pass 0).
  BOOL setBufferSize(uint32_t frames, uint32_t refuseWhileStreaming);
  // The driver's buffer size in frames (0 when the call fails).
  uint32_t getBufferSize();
  // False when the settings cannot be read; else true with `*rate` = the settings' sample rate.
  bool readSampleRate(uint32_t* rate);
  // The settings' playback transfer count when it can be read and lies in 2..10, else 10.
  uint32_t readPlaybackTransfers();

 private:
  HANDLE selectedHandle() const { return handle(current_); }
  bool queryVersion(HANDLE device, uint32_t major, uint32_t minor);

  HANDLE handles_[kMaxDevices] = {};
  int32_t count_ = 0;
  int32_t current_ = 0;
  int32_t refs_ = 0;
};
