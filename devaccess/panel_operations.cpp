/*
 * Implements the control panel's commands on the selected device: the settings block, the panel's
 * status-block mapping and the buffer size. Each builds a panel-group command block, sends it on
 * selectedHandle() and reads its answer back from the same block. readSampleRate() and
 * readPlaybackTransfers() are built on getMixerSettings() and turn a failed read into false or a
 * fallback.
 */
#include <memory>

#include "devaccess/command_block.h"
#include "devaccess/device_list.h"

namespace {

// This is both the upper bound of the accepted playback transfer counts and the fallback when they
// cannot be read.
constexpr uint32_t kMostPlaybackTransfers = 10;

}  // namespace

BOOL DeviceList::getMixerSettings(MixerSettings* settings) {
  ControlBlock block = newCommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
  // The block carries only the caller's address; the settings arrive there, not in the block.
  block.userPointer = slotValue(settings);
  return sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
}

void DeviceList::setMixerSettings(const MixerSettings& settings) {
  // The heap copy lives until the synchronous call returns and is freed on leaving.
  auto copy = std::make_unique<MixerSettings>(settings);
  ControlBlock block = newCommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  block.userPointer = slotValue(copy.get());
  sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
}

uint32_t DeviceList::mapPanelStatusBlock(bool attach, uintptr_t* key, StatusBlock** block) {
  ControlBlock command = newCommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  command.mapRequest = attach ? 1 : 0;
  command.setMappedAddress(block != nullptr ? slotValue(*block) : 0);
  // Only the low 32 bits of *key fit into mappingHandle.
  command.mappingHandle = key != nullptr ? static_cast<uint32_t>(*key) : 0;
  if (!sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, command)) {
    if (block != nullptr) *block = nullptr;
    if (key != nullptr) *key = 0;
    return 0;
  }
  // Only nonzero answers replace the caller's values, so a success that answers 0 leaves *block
  // and *key as given.
  if (block != nullptr && command.mappedAddress() != 0) {
    *block = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(command.mappedAddress()));
  }
  if (key != nullptr && command.mappingHandle != 0) *key = command.mappingHandle;
  return command.mappingHandle;
}

BOOL DeviceList::setBufferSize(uint32_t frames, uint32_t refuseWhileStreaming) {
  ControlBlock block = newCommandBlock(GROUP_PANEL, panel_command::SetBufferSize);
  block.bufferFrames = frames;
  block.refuseIfStreaming = refuseWhileStreaming;
  return sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
}

uint32_t DeviceList::getBufferSize() {
  ControlBlock block = newCommandBlock(GROUP_PANEL, panel_command::GetBufferSize);
  sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
  // bufferFrames starts at 0 in the zeroed block, so a call that writes nothing back returns 0.
  return block.bufferFrames;
}

bool DeviceList::readSampleRate(uint32_t* rate) {
  MixerSettings settings{};
  if (!getMixerSettings(&settings)) return false;
  *rate = static_cast<uint32_t>(settings.sampleRate);
  return true;
}

uint32_t DeviceList::readPlaybackTransfers() {
  MixerSettings settings{};
  if (!getMixerSettings(&settings)) return kMostPlaybackTransfers;
  const int32_t transfers = settings.playbackTransfers;
  // For example, 2 and 10 pass as they are, while 1, 11 and -4 give 10.
  return transfers >= 2 && transfers <= 10 ? static_cast<uint32_t>(transfers) : kMostPlaybackTransfers;
}
