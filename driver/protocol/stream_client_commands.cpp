// Group 2: the streaming client (stream owner 2). Every command that starts, stops or re-rates
// streaming goes through the device state, which stops streaming before it changes what the
// completion path reads and starts it again afterwards.

#include "driver/protocol/command_groups.h"
#include "driver/state/shared_access.h"
#include "formats/sample_rates.h"

namespace {

constexpr uint32_t kCaptureMaskShift = 16;
constexpr uint32_t kClientChannelsPerHalf = 16;
// The client's virtual playback channels 2 and 3 would be read from ring-table entries 10 and 11,
// which are its capture rings: the mix would become a second consumer of what the client records
// (and play it back). They are never switched on.
constexpr uint32_t kPlaybackChannelsOnCaptureRings = 0b1100;

NTSTATUS SetSampleRateFromClient(AudioObject& audio, const ControlBlock& block) {
  // Choosing the wire formats for a rate the device does not have would leave them out of step
  // with the rate in force.
  if (!isSupportedRate(block.sampleRate)) return STATUS_INVALID_PARAMETER;
  // The rate in force needs no restart, which would drop the caller's running channels.
  if (block.sampleRate == audio.state.currentRate()) return STATUS_SUCCESS;
  audio.state.SelectAltSettingsForRate(block.sampleRate);
  return audio.state.SetSampleRate(block.sampleRate, audio.state.pendingFormat(), true);
}

NTSTATUS StartStopClientChannels(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file) {
  const bool start = block.startFlag != 0;
  if (start) audio.streamClientFile = file;
  const uint32_t playbackMask = block.channelMask & ~kPlaybackChannelsOnCaptureRings;
  for (uint32_t i = 0; i < kClientChannelsPerHalf; ++i) {
    if ((playbackMask >> i & 1) != 0) audio.state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, i, start);
    if ((block.channelMask >> (kCaptureMaskShift + i) & 1) != 0) {
      audio.state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, i, start);
    }
  }
  block.startFlag = 0;
  return STATUS_SUCCESS;
}

NTSTATUS StartStopClientPairs(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file) {
  const bool start = block.startFlag != 0;
  if (start) audio.streamClientFile = file;
  for (uint32_t i = 0; i < kChannelsPerDirection; ++i) {
    if ((block.playbackPairMask >> i & 1) != 0) audio.state.SetChannelActive(OWNER_ASIO, DIRECTION_PLAYBACK, i, start);
    if ((block.capturePairMask >> i & 1) != 0) audio.state.SetChannelActive(OWNER_ASIO, DIRECTION_CAPTURE, i, start);
  }
  audio.state.events().SignalEvent(EventSlot::BufferSwitch);
  block.startFlag = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ResetClientPosition(AudioObject& audio, const ControlBlock& block) {
  audio.engine.ClearPeriodProgress();
  // Streams that run already are not touched: starting them again would drop every channel.
  if (block.startFlag != 0 && !audio.engine.IsStreaming()) return audio.engine.StartStreaming();
  return STATUS_SUCCESS;
}

NTSTATUS QueryClientRunning(AudioObject& audio, ControlBlock& block) {
  const StatusBlock* status = audio.state.statusBlock();
  int32_t primeCount = 0;
  if (status != nullptr && audio.state.channelMasks().OwnerActive(OWNER_ASIO)) {
    primeCount = LoadShared(status->clientPrimeCount);
  }
  block.startFlag = static_cast<uint32_t>(primeCount);
  return STATUS_SUCCESS;
}

}  // namespace

void ReleaseStreamClientOf(AudioObject& audio, PFILE_OBJECT file) {
  if (file != nullptr && audio.streamClientFile == file) {
    for (uint32_t direction : {DIRECTION_PLAYBACK, DIRECTION_CAPTURE}) {
      for (uint32_t channel = 0; channel < kClientChannelsPerHalf; ++channel) {
        if (audio.state.channelMasks().IsSet(OWNER_ASIO, direction, channel)) {
          audio.state.SetChannelActive(OWNER_ASIO, direction, channel, false);
        }
      }
    }
    audio.streamClientFile = nullptr;
  }
  audio.state.events().EmptySlotsOf(file);
}

NTSTATUS DispatchStreamClientCommand(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file) {
  switch (block.command) {
    case stream_client_command::SetBufferSwitchEvent:
      return audio.state.events().SetEventSlot(EventSlot::BufferSwitch, HandleFromSlot(block.userPointer), file);
    case stream_client_command::SetSampleRateFromClient:
      return SetSampleRateFromClient(audio, block);
    case stream_client_command::StartStopClientChannels:
      return StartStopClientChannels(audio, block, file);
    case stream_client_command::MapSharedBuffer:
      return audio.buffers.MapSharedBuffer(file, block.bufferBytes, block.bufferKey, block.resultAddressPtr);
    case stream_client_command::StartStopClientPairs:
      return StartStopClientPairs(audio, block, file);
    case stream_client_command::ResetClientPosition:
      return ResetClientPosition(audio, block);
    case stream_client_command::QueryClientRunning:
      return QueryClientRunning(audio, block);
    case stream_client_command::TakePendingNotice:
      block.startFlag = 0;  // nothing in the driver raises a notice
      return STATUS_SUCCESS;
    case stream_client_command::MapStatusBlock:
      return MapOrUnmapStatusBlock(audio, block, StatusMappingSlot::Client, file);
    case stream_client_command::SetClientChannelBuffer:
      return audio.buffers.InstallClientRing(block.mappingHandle, block.channel, block.bufferKey,
                                             block.clientAddress());
    case 3:
    case 10:
      return STATUS_SUCCESS;  // accepted, nothing to do
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
