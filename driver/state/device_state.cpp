#include "driver/state/device_state.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "driver/state/pool_tags.h"
#include "driver/state/settings_rules.h"
#include "driver/state/shared_access.h"
#include "formats/sample_rates.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace {

constexpr size_t kSampleRateWord = 0;
constexpr size_t kBufferFramesWord = 1;
constexpr size_t kPlaybackTransfersWord = 2;

bool ValidChannel(uint32_t owner, uint32_t direction, uint32_t channel) {
  return owner < kStreamOwnerCount && direction < kDirectionCount && channel < ChannelMasks::kBitsPerWord;
}

}  // namespace

DeviceState::DeviceState(DeviceStatePorts ports) : usb_(ports.usb), engine_(ports.engine), store_(ports.store) {}

DeviceState::~DeviceState() { Teardown(); }

NTSTATUS DeviceState::Start(const MixerSettings& loaded) {
  PAGED_CODE();
  if (started()) return STATUS_INVALID_DEVICE_REQUEST;

  MixerSettings block = loaded;
  ReplaceInvalidStreamWords(block);
  block.startMarker = 1;

  // Everything the completion path touches is allocated before anything can start streaming.
  // Pages of its own: clients map the status block, and what they receive must reach nothing else.
  statusPages_ = MmAllocatePagesForMdlEx({}, {}, {}, sizeof(StatusBlock), MmCached, MM_ALLOCATE_FULLY_REQUIRED);
  if (statusPages_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  statusBlock_ = static_cast<StatusBlock*>(MmGetSystemAddressForMdlSafe(statusPages_, NormalPagePriority));

  SetCurrentRate(block.sampleRate);
  SetPeriodFrames(block.bufferFrames);
  SetPlaybackTransfers(block.playbackTransfers);
  StoreShared(statusBlock_->metersEnabled, 1u);
  // The rate step below saves the current block; it must be the loaded one, or a stop between
  // that save and the next would leave the stored volumes and routes zeroed.
  settings_.Store(block);

  NTSTATUS result = loopback_.Allocate();
  if (NT_SUCCESS(result)) result = ComputeStreamParameters(true);
  if (!NT_SUCCESS(result)) {
    Teardown();
    return result;
  }

  SendRateToDevice(currentRate());
  // Applying the loaded block against an all-zero one sends every non-zero volume and mute.
  settings_.Store(MixerSettings{});
  ApplyMixerSettings(block);
  engine_.StartStreaming();
  return STATUS_SUCCESS;
}

void DeviceState::Teardown() {
  PAGED_CODE();
  events_.EmptyAll();
  rings_.WithdrawAll();
  periodRings_.Free();
  loopback_.Free();
  if (statusPages_ != nullptr) {
    MmFreePagesFromMdl(statusPages_);
    ExFreePool(statusPages_);
  }
  statusPages_ = nullptr;
  statusBlock_ = nullptr;
}

NTSTATUS DeviceState::SetChannelActive(uint32_t owner, uint32_t direction, uint32_t channel, bool start) {
  PAGED_CODE();
  if (!ValidChannel(owner, direction, channel)) return STATUS_INVALID_PARAMETER;
  if (!started()) return STATUS_SUCCESS;
  if (start) {
    StartChannel(owner, direction, channel);
  } else {
    StopChannel(owner, direction, channel);
  }
  return STATUS_SUCCESS;
}

void DeviceState::StartChannel(uint32_t owner, uint32_t direction, uint32_t channel) {
  // A stream the device has been retiring transfers from is restarted below, with the rate sent
  // again, as if nothing had been running.
  if (engine_.TransfersShortOfTarget(DIRECTION_PLAYBACK) || engine_.TransfersShortOfTarget(DIRECTION_CAPTURE)) {
    engine_.StopStreaming();
  }
  const bool wasActive = masks_.AnyChannelActive();

  if (owner == OWNER_ASIO) {
    StoreShared(statusBlock_->clientFrameCounter, 0u);
    rings_.ClearAndResetSharedRing(RingTableIndex(owner, direction, channel));
    events_.SignalEvent(EventSlot::BufferSwitch);
  }

  masks_.Set(owner, direction, channel);

  if (!wasActive) {
    if (!engine_.IsStreaming()) {
      SendRateToDevice(currentRate());
      engine_.StartStreaming();
    }
    engine_.ClearPeriodProgress();
    // A channel never counts as running on streams that are not.
    if (!engine_.IsStreaming()) masks_.Clear(owner, direction, channel);
  }

  loopback_.ResetIndexes(owner, direction, channel);
}

void DeviceState::StopChannel(uint32_t owner, uint32_t direction, uint32_t channel) {
  masks_.Clear(owner, direction, channel);
  const bool anyActive = masks_.AnyChannelActive();

  // While the streaming client still primes its playback, its periods stay in the ring.
  if (channel < 3 && (!masks_.OwnerActive(OWNER_ASIO) || LoadShared(statusBlock_->clientPrimeCount) == 0)) {
    periodRings_.ClearAndReset(static_cast<Direction>(direction));
  }
  // Streaming keeps running with nobody listening; only the buffered audio goes.
  if (!anyActive) {
    periodRings_.ClearAndResetBoth();
    loopback_.Clear();
    engine_.ClearPeriodProgress();
  }

  loopback_.ResetIndexes(owner, direction, channel);
}

uint32_t DeviceState::EffectiveRate(uint32_t requested) const {
  const uint32_t current = currentRate();
  if (requested == 0 || requested == current || masks_.AnyChannelActive()) return current;
  return isSupportedRate(requested) ? requested : current;
}

NTSTATUS DeviceState::SetSampleRate(uint32_t rate, intptr_t pendingFormat, bool force) {
  PAGED_CODE();
  // Every derived value (packet sizes, pacing) is only defined for the device's rates.
  if (!isSupportedRate(rate)) return STATUS_INVALID_PARAMETER;

  const bool active = masks_.AnyChannelActive();
  pendingFormat_ = pendingFormat;
  const uint32_t current = currentRate();
  if (!force && rate == current) return STATUS_SUCCESS;

  if (!active && !force) return rate != current ? SendRateToDevice(rate) : STATUS_SUCCESS;

  engine_.StopStreaming();
  NTSTATUS status = STATUS_SUCCESS;
  if (rate != current) status = SendRateToDevice(rate);
  // The clients asked for this rate and plan with it, so it stands even when the device refused
  // it; the stream parameters follow the rate in force either way.
  SetCurrentRate(rate);
  if (!NT_SUCCESS(status)) ComputeStreamParameters(true);
  engine_.StartStreaming();
  return status;
}

NTSTATUS DeviceState::SendRateToDevice(uint32_t rate) {
  PAGED_CODE();
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (isSupportedRate(rate)) {
    status = usb_.SendPlaybackSamplingFrequency(rate);
    // The 24-bit capture format has no 96000 Hz setting to take the request.
    const bool captureTakesRate = rate != 96000 || subframes_.capture == 2;
    if (NT_SUCCESS(status) && captureTakesRate) status = usb_.SendCaptureSamplingFrequency(rate);
    if (NT_SUCCESS(status)) {
      SetCurrentRate(rate);
      status = ApplyBufferSize(periodFrames());
    } else {
      status = STATUS_DEVICE_DATA_ERROR;
    }
  }
  events_.SignalEvent(EventSlot::RateChange);
  return status;
}

NTSTATUS DeviceState::ApplyBufferSize(uint32_t frames) {
  PAGED_CODE();
  const bool wasStreaming = engine_.IsStreaming();
  const ChannelMasks::Snapshot saved = masks_.Save();
  if (wasStreaming) engine_.StopStreaming();

  SetPeriodFrames(std::clamp<uint32_t>(frames, kMinBufferFrames, kMaxBufferFrames));
  NTSTATUS status = ComputeStreamParameters(true);
  const NTSTATUS stored = store_.SaveSettings(settings_.Load());
  if (NT_SUCCESS(status)) status = stored;

  if (wasStreaming) {
    engine_.StartStreaming();
    ResetAdapterRingsOfChannels(saved);
    masks_.Restore(saved);
  }
  return status;
}

void DeviceState::ResetAdapterRingsOfChannels(const ChannelMasks::Snapshot& masks) {
  for (uint32_t owner : {OWNER_WDM_A, OWNER_WDM_B}) {
    for (uint32_t direction = 0; direction < kDirectionCount; ++direction) {
      const uint32_t word = masks[owner * kDirectionCount + direction];
      for (uint32_t channel = 0; channel < ChannelMasks::kBitsPerWord; ++channel) {
        if ((word >> channel & 1) == 0) continue;
        if (auto ring = rings_.WdmRing(RingTableIndex(owner, direction, channel))) ring->reset();
      }
    }
  }
}

NTSTATUS DeviceState::ApplyMixerSettings(const MixerSettings& requested) {
  PAGED_CODE();
  const MixerSettings current = settings_.Load();
  MixerSettings next = requested;
  ClampVolumeWords(next);

  SendUnitRequests(current, next);

  const bool routingActive = SanitizeRoutes(next);
  if (statusBlock_ != nullptr) StoreShared(statusBlock_->routingActive, routingActive ? 1u : 0u);

  // Stopping streaming clears the masks; channels that ran before run on afterwards.
  std::optional<ChannelMasks::Snapshot> saved;
  if (masks_.AnyChannelActive()) saved = masks_.Save();

  if (next.playbackTransfers != current.playbackTransfers && statusBlock_ != nullptr) {
    const int32_t transfers =
        IsValidPlaybackTransfers(next.playbackTransfers) ? next.playbackTransfers : kDefaultPlaybackTransfers;
    engine_.StopStreaming();
    SetPlaybackTransfers(static_cast<uint32_t>(transfers));
    engine_.StartStreaming();
  }

  if (next.sampleRate != current.sampleRate) {
    const uint32_t rate = isSupportedRate(next.sampleRate) ? static_cast<uint32_t>(next.sampleRate) : kDefaultSampleRate;
    SetSampleRate(rate, pendingFormat_, false);
  }

  ResetLoopbackCaptureRings(current, next);

  const bool virtualMixChanged =
      next.mixVirtual12 != current.mixVirtual12 || next.mixVirtual34 != current.mixVirtual34;
  const bool physicalPlaybackActive = masks_.OwnerActive(OWNER_WDM_A, DIRECTION_PLAYBACK) ||
                                      masks_.OwnerActive(OWNER_WDM_B, DIRECTION_PLAYBACK) ||
                                      masks_.OwnerActive(OWNER_ASIO, DIRECTION_PLAYBACK);
  if (virtualMixChanged && !physicalPlaybackActive) periodRings_.ClearAndReset(DIRECTION_PLAYBACK);

  if (saved) masks_.Restore(*saved);

  // The block keeps what is in force, not what was asked for: a refused rate, an out-of-range
  // transfer count or a buffer size (which only SetBufferSize changes) never get stored, so the
  // panel reads back the truth and a later request for the same value is seen as a change.
  next.sampleRate = static_cast<int32_t>(currentRate());
  next.bufferFrames = static_cast<int32_t>(periodFrames());
  next.playbackTransfers = static_cast<int32_t>(playbackTransfers());
  settings_.Store(next);
  const NTSTATUS stored = store_.SaveSettings(next);
  ClearPeaks();
  return stored;
}

void DeviceState::SendUnitRequests(const MixerSettings& current, const MixerSettings& next) {
  // Unit requests are best effort: a refused one leaves the device as it was, nothing to undo.
  struct Unit {
    uint8_t id;
    const int32_t* currentMute;
    const int32_t* nextMute;
    const int32_t* currentVolume;
    const int32_t* nextVolume;
  };
  const Unit units[] = {
      {kOutputFeatureUnit, current.unit16Mute, next.unit16Mute, current.unit16Volume, next.unit16Volume},
      {kInputFeatureUnit, current.unit14Mute, next.unit14Mute, current.unit14Volume, next.unit14Volume},
  };
  for (const Unit& unit : units) {
    for (uint8_t j = 0; j < 2; ++j) {
      if (unit.nextVolume[j] != unit.currentVolume[j]) {
        usb_.SendUnitVolume(unit.id, j + 1, static_cast<uint16_t>(unit.nextVolume[j]));
      }
      if (unit.nextMute[j] != unit.currentMute[j]) usb_.SendUnitMute(unit.id, unit.nextMute[j] != 0 ? 1 : 0);
    }
  }
}

void DeviceState::ResetLoopbackCaptureRings(const MixerSettings& current, const MixerSettings& next) {
  // A capture channel that stops reading its loopback returns to the physical input with an
  // empty ring, not with periods of routed audio still queued.
  for (uint32_t entry = 0; entry < kRouteEntryCount; ++entry) {
    if (current.routes[entry].captureFromLoopback == 0 || next.routes[entry].captureFromLoopback != 0) continue;
    const uint32_t owner = entry / kChannelsPerDirection;
    const uint32_t channel = entry % kChannelsPerDirection;
    const size_t index = RingTableIndex(owner, DIRECTION_CAPTURE, channel);
    if (owner == OWNER_ASIO) {
      rings_.ClearAndResetSharedRing(index);
    } else {
      rings_.ClearAndResetWdmRing(index);
    }
  }
}

NTSTATUS DeviceState::ComputeStreamParameters(bool reselect) {
  PAGED_CODE();
  if (reselect) SelectAltSettingsForRate(currentRate());
  params_ = ::ComputeStreamParameters(currentRate(), periodFrames(), subframes_);
  pacer_.Reset(params_.framesPerMs, params_.frameRemainder);
  const NTSTATUS status = periodRings_.Allocate(params_.periodCount, params_.periodFrames);
  ClearPeaks();
  return status;
}

NTSTATUS DeviceState::SaveSettings() {
  PAGED_CODE();
  return store_.SaveSettings(settings_.Load());
}

void DeviceState::ClearPeaks() {
  if (statusBlock_ == nullptr) return;
  for (int c = 0; c < 2; ++c) {
    StoreShared(statusBlock_->outputPeak[c], uint8_t{0});
    StoreShared(statusBlock_->inputPeak[c], uint8_t{0});
  }
}

void DeviceState::SetCurrentRate(uint32_t rate) {
  currentRate_.store(rate, std::memory_order_relaxed);
  settings_.SetWord(kSampleRateWord, static_cast<int32_t>(rate));
  if (statusBlock_ != nullptr) StoreShared(statusBlock_->currentRate, rate);
}

void DeviceState::SetPeriodFrames(uint32_t frames) {
  periodFrames_.store(frames, std::memory_order_relaxed);
  settings_.SetWord(kBufferFramesWord, static_cast<int32_t>(frames));
  if (statusBlock_ != nullptr) StoreShared(statusBlock_->periodFrames, frames);
}

void DeviceState::SetPlaybackTransfers(uint32_t transfers) {
  playbackTransfers_.store(transfers, std::memory_order_relaxed);
  settings_.SetWord(kPlaybackTransfersWord, static_cast<int32_t>(transfers));
  if (statusBlock_ != nullptr) StoreShared(statusBlock_->playbackTransfers, transfers);
}
