#pragma once
// The two paths that run beside the control requests see the device state through views of
// their own, handed over when the streaming engine attaches: the mix (from the completions, at
// dispatch level) reads the masks, settings, ring tables and period rings and signals the
// client's event; the engine also resets what streaming leaves behind and saves the settings on
// removal. Neither can reach an operation that changes channels, rates or buffer sizes, which
// belong to the control requests under the control lock (device_state.h).

#include "driver/state/device_state.h"

class MixStateView {
 public:
  MixStateView(DeviceState& state) : state_(&state) {}  // NOLINT: every holder of a state may mix

  const StreamParameters& streamParameters() const { return state_->streamParameters(); }
  const ChannelMasks& channelMasks() const { return state_->channelMasks(); }
  const SharedSettings& settings() const { return state_->settings(); }
  RingTables& rings() const { return state_->rings(); }
  PeriodRings& periodRings() const { return state_->periodRings(); }
  LoopbackStorage& loopback() const { return state_->loopback(); }
  EventSlots& events() const { return state_->events(); }
  // Null before Start. Shared with user mode: access its words with LoadShared/StoreShared.
  StatusBlock* statusBlock() const { return state_->statusBlock(); }

 private:
  DeviceState* state_;
};

class EngineStateView {
 public:
  explicit EngineStateView(DeviceState& state) : state_(&state) {}

  const StreamParameters& streamParameters() const { return state_->streamParameters(); }
  uint32_t playbackTransfers() const { return state_->playbackTransfers(); }
  PlaybackPacer& pacer() const { return state_->pacer(); }
  PeriodRings& periodRings() const { return state_->periodRings(); }
  LoopbackStorage& loopback() const { return state_->loopback(); }
  AdapterNotifications& notifications() const { return state_->notifications(); }
  StatusBlock* statusBlock() const { return state_->statusBlock(); }
  MixStateView mix() const { return MixStateView(*state_); }

  // The device refused the alternates of the rate: `subframes` instead, with the stream
  // parameters and period rings remade for them. Streaming is stopped.
  NTSTATUS UseSubframeSizes(SubframeSizes subframes) const {
    state_->SetSubframeSizes(subframes);
    return state_->ComputeStreamParameters(false);
  }

  // What a stopped stream leaves behind: running channels and the meters.
  void ClearChannels() const { state_->channelMasks().ClearAll(); }
  void ClearPeaks() const { state_->ClearPeaks(); }
  NTSTATUS SaveSettings() const { return state_->SaveSettings(); }

 private:
  DeviceState* state_;
};
