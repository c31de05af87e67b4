/*
 * Implements the streaming client's commands on the selected device. Each fills a stream-client
 * command block, sends it on selectedHandle() and takes its answer from the same block. The
 * commands that carry addresses send user-side values (the event handle, the address of the
 * caller's result pointer, a ring address) for the driver to use. The rate command is the only one
 * that also reaches the audio adapter, through the one-shot notices around it.
 */
#include "devaccess/command_block.h"
#include "devaccess/device_list.h"
#include "devaccess/one_shot.h"

BOOL DeviceList::setBufferSwitchEvent(HANDLE event) {
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetBufferSwitchEvent);
  block.userPointer = slotValue(event);
  return sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
}

BOOL DeviceList::setSampleRateFromClient(uint32_t oldRate, uint32_t newRate) {
  // Each notice opens the adapter interface once and its answer is dropped, so a missing adapter
  // only prints its open failure and does not stop the rate command.
  notifyAdapterRateChangeBegin(oldRate, newRate);
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetSampleRateFromClient);
  block.sampleRate = newRate;
  const BOOL sent = sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
  notifyAdapterRateChangeEnd(newRate);
  return sent;
}

BOOL DeviceList::mapSharedBuffer(void** resultAddress, uint32_t size, uintptr_t key) {
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
  block.bufferBytes = size;
  // The address of the caller's pointer goes out, so the mapped address arrives in *resultAddress
  // rather than in the block.
  block.resultAddressPtr = slotValue(resultAddress);
  // Keys travel as 32 bits, so the upper half of a wider key is dropped.
  block.bufferKey = static_cast<uint32_t>(key);
  return sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
}

uint32_t DeviceList::startStopClientPairs(uint32_t playMask, uint32_t captureMask, uint32_t start) {
  HANDLE device = selectedHandle();
  // With no selected device nothing is sent, and `start` comes back unchanged: 1 for a start, 0
  // for a stop.
  if (device == nullptr) return start;
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::StartStopClientPairs);
  block.playbackPairMask = playMask;
  block.capturePairMask = captureMask;
  block.startFlag = start;
  sendCommandBlock(device, IOCTL_USBAUDIO_COMMAND, block);
  return block.startFlag;
}

uint32_t DeviceList::queryClientRunning() {
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::QueryClientRunning);
  sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block);
  // startFlag is 0 in the zeroed block, so a call that writes nothing back reads as not running.
  return block.startFlag;
}

BOOL DeviceList::mapStatusBlock(bool attach, uintptr_t* key, StatusBlock** block) {
  ControlBlock command = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapStatusBlock);
  command.mapRequest = attach ? 1 : 0;
  command.setMappedAddress(block != nullptr ? slotValue(*block) : 0);
  command.mappingHandle = key != nullptr ? static_cast<uint32_t>(*key) : 0;
  const BOOL sent = sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, command);
  // Unlike the panel mapping, the answers are written back whether or not the call succeeded.
  if (block != nullptr) *block = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(command.mappedAddress()));
  if (key != nullptr) *key = command.mappingHandle;
  return sent;
}

uint32_t DeviceList::setClientChannelBuffer(uint32_t direction, uint32_t channel, void* ring, uintptr_t key,
                                            uint32_t flag) {
  ControlBlock block = newCommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetClientChannelBuffer);
  // The direction travels in the mappingHandle field.
  block.mappingHandle = direction;
  block.channel = channel;
  block.setClientAddress(slotValue(ring));
  block.channelBufferFlag = flag;
  block.bufferKey = static_cast<uint32_t>(key);
  // The result is inverted against the other commands: 0 is success and 1 is failure.
  return sendCommandBlock(selectedHandle(), IOCTL_USBAUDIO_COMMAND, block) ? 0 : 1;
}
