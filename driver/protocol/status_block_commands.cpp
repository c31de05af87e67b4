#include "driver/protocol/command_groups.h"

NTSTATUS MapOrUnmapStatusBlock(AudioObject& audio, ControlBlock& block, StatusMappingSlot slot, PFILE_OBJECT file) {
  if (block.mapRequest != 1) {
    audio.buffers.UnmapStatusBlock(slot);
    return STATUS_SUCCESS;
  }
  StatusBlockMappingAnswer answer;
  const NTSTATUS status = audio.buffers.MapStatusBlock(file, slot, &answer);
  if (!NT_SUCCESS(status)) return status;
  // The whole slot: the low word alone would cut a 64-bit user address. It covers `sampleRate`,
  // which only SetSampleRateFromClient reads.
  block.setMappedAddress(answer.userAddress);
  block.mappingHandle = answer.mappingHandle;
  return STATUS_SUCCESS;
}
