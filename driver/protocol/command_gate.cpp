/*
 * Gates control commands on the device's Plug and Play state; the dispatcher calls it under the
 * control lock, so the state read stays as it was until the command finishes.
 */
#include "driver/protocol/command_gate.h"

#include "formats/control_block.h"

bool CommandAllowed(PnpState state, uint32_t group, uint32_t command) {
  switch (state) {
    case PnpState::Started:
      return true;
    case PnpState::SurpriseRemoved:
      return (group == GROUP_STREAM_CLIENT && (command == stream_client_command::MapSharedBuffer ||
                                               command == stream_client_command::SetClientChannelBuffer)) ||
             (group == GROUP_PANEL && command == panel_command::MapStatusBlock);
    default:
      return false;
  }
}
