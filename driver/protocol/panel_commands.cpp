// Group 3: the control panel. Settings blocks cross in whole through the user-memory services;
// the device state holds every word of an applied block to its rules and stops streaming around
// whatever it changes in it.

#include <algorithm>

#include "driver/protocol/command_groups.h"
#include "platform/kernel/user_memory.h"

namespace {

// Copies one snapshot of the whole settings block to userPointer; the copy's status is the answer,
// so an unwritable destination fails the command.
NTSTATUS GetMixerSettings(AudioObject& audio, const ControlBlock& block) {
  const MixerSettings current = audio.state.settings().Load();
  return KiCopyToUser(block.userPointer, &current, sizeof current);
}

// The whole block is read into a local before anything is applied, so an unreadable source fails
// with the device state untouched.
NTSTATUS SetMixerSettings(AudioObject& audio, const ControlBlock& block) {
  MixerSettings next;
  const NTSTATUS status = KiCopyFromUser(&next, block.userPointer, sizeof next);
  if (!NT_SUCCESS(status)) return status;
  // Applied either way; a failed save is the client's to hear (a full disk, a registry that
  // cannot be read), never answered as success.
  return audio.state.ApplyMixerSettings(next);
}

NTSTATUS SetAndSaveMixerSettings(AudioObject& audio, const ControlBlock& block) {
  MixerSettings next;
  const NTSTATUS copied = KiCopyFromUser(&next, block.userPointer, sizeof next);
  if (!NT_SUCCESS(copied)) return copied;
  const NTSTATUS applied = audio.state.ApplyMixerSettings(next);
  const NTSTATUS saved = audio.state.SaveSettings();
  // The save runs even after a failed apply, but an apply failure is what the client hears. With
  // nothing changed the ports see two saves: one inside ApplyMixerSettings, one here.
  return NT_SUCCESS(applied) ? saved : applied;
}

NTSTATUS SetBufferSize(AudioObject& audio, const ControlBlock& block) {
  // Only the value 1 asks for a refusal; otherwise the size changes under running channels, which
  // keep running.
  if (block.refuseIfStreaming == 1 && audio.state.AnyChannelActive()) return STATUS_INVALID_PARAMETER;
  // Too-small sizes are refused, not raised: the tests refuse 31 frames and accept 32.
  if (block.bufferFrames < static_cast<uint32_t>(kMinBufferFrames)) return STATUS_INVALID_PARAMETER;
  // Too-large sizes are clamped instead: 5000 frames becomes a period of 1024.
  return audio.state.ApplyBufferSize(std::min<uint32_t>(block.bufferFrames, kMaxBufferFrames));
}

NTSTATUS QueryStreamActivity(AudioObject& audio, ControlBlock& block) {
  const ChannelMasks& masks = audio.state.channelMasks();
  const uint32_t owner = block.clientAddressLow;
  uint32_t answer = 0;
  if (owner >= kStreamOwnerCount) {
    // Answers the first active owner's index plus one, so 0 means none; with only owner 2 running,
    // an out-of-range owner gets 3.
    for (uint32_t candidate = 0; candidate < kStreamOwnerCount && answer == 0; ++candidate) {
      if (masks.OwnerActive(candidate)) answer = candidate + 1;
    }
  } else if (block.directionSelector < 0) {
    answer = masks.OwnerActive(owner) ? 1 : 0;
  } else {
    // 0 selects playback and every positive value capture, so selector 9 asks about capture.
    const Direction direction = block.directionSelector == 0 ? DIRECTION_PLAYBACK : DIRECTION_CAPTURE;
    answer = masks.OwnerActive(owner, direction) ? 1 : 0;
  }
  block.playbackPairMask = answer;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchPanelCommand(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file) {
  switch (block.command) {
    case panel_command::GetMixerSettings:
      return GetMixerSettings(audio, block);
    case panel_command::SetMixerSettings:
      return SetMixerSettings(audio, block);
    case panel_command::MapStatusBlock:
      return MapOrUnmapStatusBlock(audio, block, StatusMappingSlot::Panel, file);
    case panel_command::SetBufferSize:
      return SetBufferSize(audio, block);
    case panel_command::GetBufferSize:
      block.bufferFrames = audio.state.periodFrames();
      return STATUS_SUCCESS;
    case panel_command::SetRateChangeEvent:
      // The handle comes from eventHandle here, but from userPointer for the streaming client's
      // buffer-switch event.
      return audio.state.events().SetEventSlot(EventSlot::RateChange, HandleFromSlot(block.eventHandle), file);
    case panel_command::SetAndSaveMixerSettings:
      return SetAndSaveMixerSettings(audio, block);
    case panel_command::QueryStreamActivity:
      return QueryStreamActivity(audio, block);
    case panel_command::SetDeviceRemovedEvent:
      return audio.state.events().SetEventSlot(EventSlot::DeviceRemoved, HandleFromSlot(block.eventHandle), file);
    case panel_command::StopAllStreams:
      audio.engine.StopStreaming();
      return STATUS_SUCCESS;
    case 6:
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
      return STATUS_SUCCESS;  // accepted, nothing to do
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
