#include "driver/protocol/command_groups.h"

NTSTATUS DispatchGeneralCommand(ControlBlock& block) {
  switch (block.command) {
    case general_command::QueryInterfaceVersion:
    case general_command::QueryInterfaceVersionAlias:
      block.mapRequest = 1;
      // The whole slot: a client that pre-fills it reads back all 8 bytes.
      block.userPointer = 0;
      return STATUS_SUCCESS;
    case general_command::GetChannelCounts:
      block.refuseIfStreaming = kChannelsPerDirection;  // inputs
      block.clientAddressLow = kChannelsPerDirection;   // outputs
      return STATUS_SUCCESS;
    case general_command::GetOptionByte:
      block.startFlag = 0;
      return STATUS_SUCCESS;
    case general_command::QueryFeature:
      block.mappingHandle = 1;
      return STATUS_SUCCESS;
    case 4:
    case 5:
    case 8:
    case 10:
    case 12:
    case 13:
      return STATUS_SUCCESS;  // accepted, nothing to do
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
