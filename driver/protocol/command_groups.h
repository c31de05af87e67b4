#pragma once
// The command groups of the control block, one handler per group. Called by the device-control
// entry with the control lock held, on a private copy of the caller's block that is copied back
// whatever the status. Each handler validates the fields its command reads; a command that fails
// leaves the block's answer fields as they were. User addresses in the block go through the
// user-memory services: a bad one fails the command with STATUS_ACCESS_VIOLATION and changes
// nothing in the driver. Unknown commands: STATUS_INVALID_PARAMETER.

#include <cstdint>

#include "driver/pnp/audio_object.h"
#include "formats/control_block.h"
#include "platform/base/basetypes.h"

NTSTATUS DispatchGeneralCommand(ControlBlock& block);
// `file` is the file the request came on: what a command maps or allocates for the caller is
// released with that file's cleanup at the latest.
NTSTATUS DispatchStreamClientCommand(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file);
NTSTATUS DispatchPanelCommand(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file);

// The cleanup of `file`: when the streaming client's channels were last switched on through it,
// they are switched off; the event slots it set are emptied. Other clients' are left alone.
void ReleaseStreamClientOf(AudioObject& audio, PFILE_OBJECT file);

// A user handle from an 8-byte slot of the block.
inline HANDLE HandleFromSlot(uint64_t slot) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot)); }

// The status block's mapping commands of groups 2 and 3: mapRequest 1 maps into the caller's slot
// and answers the user address (the whole 8-byte slot at 24) and the mapping handle; anything
// else unmaps the caller's mapping in that slot, if there is one.
NTSTATUS MapOrUnmapStatusBlock(AudioObject& audio, ControlBlock& block, StatusMappingSlot slot, PFILE_OBJECT file);
