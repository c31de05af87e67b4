#pragma once
// The isochronous URB of a transfer, rebuilt before every submission: one 1 ms packet, with
// room for one spare packet descriptor.
//
// Capture: a packet of capturePacketBytes into the transfer's buffer. Playback: the transfer
// carries the frames the pacer precomputed for it, and the frames of the transfer after it are
// computed now (PlaybackPacer::TakeTransferFrames), so packing can look one transfer ahead.
// Passive level at stream creation, then dispatch level on the completion path; no allocation.

#include <cstdint>

#include "driver/engine/transfer_context.h"
#include "driver/state/playback_pacer.h"
#include "driver/state/stream_parameters.h"

constexpr uint32_t kPacketsPerTransfer = 1;
// The URB's size: its own packet descriptor plus one per packet, so one is spare.
constexpr USHORT kIsoUrbBytes = static_cast<USHORT>(GET_ISO_URB_SIZE(kPacketsPerTransfer));

void BuildCaptureUrb(TransferContext& transfer, USBD_PIPE_HANDLE pipe, const StreamParameters& params);
void BuildPlaybackUrb(TransferContext& transfer, USBD_PIPE_HANDLE pipe, const StreamParameters& params,
                      PlaybackPacer& pacer);
