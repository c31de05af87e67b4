/*
 * Fills a transfer's isochronous URB before each submission. FreshUrb zeroes the whole URB and
 * sets the fields both directions share. Each direction then sets the buffer length and the
 * per-packet offsets.
 */
#include "driver/engine/iso_urb.h"

#include <cstring>

namespace {

_URB_ISOCH_TRANSFER& FreshUrb(TransferContext& transfer, USBD_PIPE_HANDLE pipe, ULONG direction) {
  // Zeroing all urbBytes also clears the spare packet descriptor and any status left by the
  // previous completion.
  std::memset(static_cast<void*>(transfer.urb), 0, transfer.urbBytes);
  _URB_ISOCH_TRANSFER& urb = transfer.urb->UrbIsochronousTransfer;
  urb.Hdr.Length = transfer.urbBytes;
  urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  urb.PipeHandle = pipe;
  urb.TransferFlags = direction | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  urb.TransferBuffer = transfer.buffer;
  urb.StartFrame = 0;
  urb.NumberOfPackets = kPacketsPerTransfer;
  return urb;
}

}  // namespace

void BuildCaptureUrb(TransferContext& transfer, USBD_PIPE_HANDLE pipe, const StreamParameters& params) {
  _URB_ISOCH_TRANSFER& urb = FreshUrb(transfer, pipe, USBD_TRANSFER_DIRECTION_IN);
  urb.TransferBufferLength = params.capturePacketBytes * kPacketsPerTransfer;
  for (uint32_t i = 0; i < kPacketsPerTransfer; ++i) urb.IsoPacket[i].Offset = params.capturePacketBytes * i;
}

void BuildPlaybackUrb(TransferContext& transfer, USBD_PIPE_HANDLE pipe, const StreamParameters& params,
                      PlaybackPacer& pacer) {
  _URB_ISOCH_TRANSFER& urb = FreshUrb(transfer, pipe, USBD_TRANSFER_DIRECTION_OUT);
  transfer.frames = pacer.TakeTransferFrames();
  transfer.nextFrames = pacer.precomputedFrames();
  const uint32_t packetBytes = transfer.frames * params.playbackBytesPerFrame;
  // For example, 96 frames at 6 bytes per frame give a 576-byte packet; with one packet per
  // transfer, the buffer length equals the packet and its only offset is 0.
  urb.TransferBufferLength = packetBytes * kPacketsPerTransfer;
  for (uint32_t i = 0; i < kPacketsPerTransfer; ++i) urb.IsoPacket[i].Offset = packetBytes * i;
}
