#pragma once
// The logical state of one started device that every path of the driver shares: the settings
// block, the status block, the active-channel masks, the stream parameters and period rings, the
// loopback storage, the client and adapter ring tables and the event slots, with the operations
// that change them (channel start and stop, rate, buffer size, settings application, start and
// teardown).
//
// Who calls what, at which level:
//   - Control requests, adapter messages and Plug and Play call the operations below at passive
//     level. They are not reentrant with one another: callers serialise them with one control
//     lock per device, held across each whole request (the control dispatcher and the adapter
//     interface take it), so two clients (the streaming client and the panel) never interleave
//     inside the state. Every operation that changes streaming stops it first and starts it
//     again itself.
//   - The streaming engine's completion path reads the state at dispatch level, concurrently with
//     those operations: the channel masks, the settings words and the ring tables are single
//     aligned atomic words; the status block is shared with user mode and only touched with
//     LoadShared/StoreShared. Stream parameters, the pacer and the period rings change only while
//     streaming is stopped, so the completion path reads them without synchronisation. Clearing a
//     ring or the loopback storage while streaming runs (channel stop) races with the mix on
//     sample data only, never on geometry: at worst one period carries stale or cleared samples.
//
// What the caller checked: owners, directions and channels are range-checked here as well
// (anything out of range is refused or ignored), and so are rates, buffer sizes, transfer counts
// and route entries. No size, rate or count is ever read back from the status block, which user
// mode can overwrite at any time: the values in force live here and are only copied out to it.

#include <atomic>
#include <cstdint>

#include "driver/state/adapter_notifications.h"
#include "driver/state/channel_masks.h"
#include "driver/state/event_slots.h"
#include "driver/state/loopback_storage.h"
#include "driver/state/period_rings.h"
#include "driver/state/playback_pacer.h"
#include "driver/state/ring_tables.h"
#include "driver/state/settings_store.h"
#include "driver/state/shared_settings.h"
#include "driver/state/stream_parameters.h"
#include "driver/state/streaming_engine.h"
#include "driver/state/usb_class_requests.h"
#include "formats/mixer_settings.h"
#include "formats/status_block.h"
#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/mdl.h"

// The parts of the driver the state calls into; they outlive the state.
struct DeviceStatePorts {
  UsbClassRequests& usb;
  StreamingEngine& engine;
  SettingsStore& store;
};

class DeviceState {
 public:
  explicit DeviceState(DeviceStatePorts ports);
  ~DeviceState();  // Teardown() if the caller did not
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  // Device start with the block read from the registry (defaults where nothing was stored):
  // validates words 0-2, allocates the status block, the period rings and the loopback storage,
  // sends the rate, applies the block against an all-zero current block (so every non-zero volume
  // and mute goes to the device) and starts streaming. STATUS_INSUFFICIENT_RESOURCES or
  // STATUS_NO_MEMORY when an allocation fails (nothing stays allocated);
  // STATUS_INVALID_DEVICE_REQUEST when already started.
  NTSTATUS Start(const MixerSettings& loaded);
  // Frees what Start allocated and empties the event slots and ring tables. Streaming must be
  // stopped and the status block unmapped from every process first.
  void Teardown();
  bool started() const { return statusBlock_ != nullptr; }

  // Any level.
  bool AnyChannelActive() const { return masks_.AnyChannelActive(); }
  // Starts or stops channel `channel` (0-31) of (owner, direction). Nothing happens before
  // Start. STATUS_INVALID_PARAMETER (and no change) for an owner, direction or channel out of
  // range; otherwise STATUS_SUCCESS, whatever streaming did.
  NTSTATUS SetChannelActive(uint32_t owner, uint32_t direction, uint32_t channel, bool start);

  // The rate a client asking for `requested` gets: the current rate unless requested is another
  // supported rate and no channel is active.
  uint32_t EffectiveRate(uint32_t requested) const;
  // Rate change from a client (force), the adapter (force for its mode 3) or the settings.
  // Forced or with a channel active, streaming restarts and the rate is stored even if the
  // device refused it. STATUS_INVALID_PARAMETER (nothing changes) for an unsupported rate.
  NTSTATUS SetSampleRate(uint32_t rate, intptr_t pendingFormat, bool force);
  // Sends the rate to both streaming endpoints (the capture endpoint is skipped at 96000 Hz
  // unless 16-bit capture is selected). On success the rate becomes current and the buffer size
  // is applied again. The rate-change event is signalled in every case.
  // STATUS_DEVICE_DATA_ERROR when the device refused either request.
  NTSTATUS SendRateToDevice(uint32_t rate);
  // Picks the wire formats for `rate`; they take effect at the next ComputeStreamParameters.
  void SelectAltSettingsForRate(uint32_t rate) { subframes_ = ::SelectAltSettingsForRate(rate); }
  // The engine's fallback when the device refuses the alternates of the rate.
  void SetSubframeSizes(SubframeSizes subframes) { subframes_ = subframes; }

  // Clamps to 32..1024 frames, recomputes the stream parameters and saves the settings, with
  // streaming stopped around it; running channels of owners 0 and 1 get their rings reset and
  // every channel keeps running. STATUS_NO_MEMORY when the period rings cannot be allocated;
  // otherwise the save's status (the new size is in force even when it could not be saved).
  NTSTATUS ApplyBufferSize(uint32_t frames);
  // Applies a block from a client or the registry against the current one (unit requests, route
  // rules, transfer count, rate, ring resets), stores and saves it. The stored block always
  // tells the truth: its rate is the rate in force, its buffer size the period size in force, its
  // transfer count the count in force. Returns the save's status: the block is in force whatever
  // it says, but a client that asked must hear that it will not survive a restart.
  NTSTATUS ApplyMixerSettings(const MixerSettings& next);
  // Derives the stream parameters from the current rate and period size (reselecting the wire
  // formats by rate if asked), reallocates the period rings and resets the pacer. Streaming must
  // be stopped. STATUS_NO_MEMORY leaves the rings absent.
  NTSTATUS ComputeStreamParameters(bool reselect);

  // Writes the current block to the store (removal, teardown, "set and save").
  NTSTATUS SaveSettings();

  // Values in force. Any level; before Start they are the defaults (48000 Hz, 256 frames, 4).
  uint32_t currentRate() const { return currentRate_.load(std::memory_order_relaxed); }
  uint32_t periodFrames() const { return periodFrames_.load(std::memory_order_relaxed); }
  uint32_t playbackTransfers() const { return playbackTransfers_.load(std::memory_order_relaxed); }
  intptr_t pendingFormat() const { return pendingFormat_; }
  SubframeSizes subframeSizes() const { return subframes_; }

  // The parts the engine, the mix, the protocol and the adapter interface work on.
  const StreamParameters& streamParameters() const { return params_; }
  PlaybackPacer& pacer() { return pacer_; }
  ChannelMasks& channelMasks() { return masks_; }
  const ChannelMasks& channelMasks() const { return masks_; }
  PeriodRings& periodRings() { return periodRings_; }
  LoopbackStorage& loopback() { return loopback_; }
  RingTables& rings() { return rings_; }
  EventSlots& events() { return events_; }
  AdapterNotifications& notifications() { return notifications_; }
  const AdapterNotifications& notifications() const { return notifications_; }
  const SharedSettings& settings() const { return settings_; }
  // Null before Start. Shared with user mode: access its words with LoadShared/StoreShared.
  StatusBlock* statusBlock() const { return statusBlock_; }

  // Zeroes the four peak bytes of the status block.
  void ClearPeaks();

 private:
  void SetCurrentRate(uint32_t rate);
  void SetPeriodFrames(uint32_t frames);
  void SetPlaybackTransfers(uint32_t transfers);
  void ResetAdapterRingsOfChannels(const ChannelMasks::Snapshot& masks);
  void StartChannel(uint32_t owner, uint32_t direction, uint32_t channel);
  void StopChannel(uint32_t owner, uint32_t direction, uint32_t channel);
  void SendUnitRequests(const MixerSettings& current, const MixerSettings& next);
  void ResetLoopbackCaptureRings(const MixerSettings& current, const MixerSettings& next);

  UsbClassRequests& usb_;
  StreamingEngine& engine_;
  SettingsStore& store_;

  PMDL statusPages_ = nullptr;  // the status block's pages (zeroed when made)
  StatusBlock* statusBlock_ = nullptr;
  SharedSettings settings_;
  std::atomic<uint32_t> currentRate_{kDefaultSampleRate};
  std::atomic<uint32_t> periodFrames_{kDefaultBufferFrames};
  std::atomic<uint32_t> playbackTransfers_{kDefaultPlaybackTransfers};
  intptr_t pendingFormat_ = 0;

  SubframeSizes subframes_ = ::SelectAltSettingsForRate(kDefaultSampleRate);
  StreamParameters params_;
  PlaybackPacer pacer_;
  ChannelMasks masks_;
  PeriodRings periodRings_;
  LoopbackStorage loopback_;
  RingTables rings_;
  EventSlots events_;
  AdapterNotifications notifications_;
};
