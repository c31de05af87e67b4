/*
 * Checks an isochronous URB before it is queued and measures its packets. validateIsochronousUrb
 * rejects any header, packet count, buffer form, flag or offset sequence the frame path could not
 * use. isochronousPacketLength then takes each packet's size from the gap to the next offset,
 * which cannot underflow only for a request that passed validation.
 */
#include "platform/usb/isochronous_urb.h"

USBD_STATUS validateIsochronousUrb(const URB* urb) {
  const _URB_ISOCH_TRANSFER& transfer = urb->UrbIsochronousTransfer;
  // The fixed structure must fit before NumberOfPackets is read.
  if (transfer.Hdr.Length < sizeof(_URB_ISOCH_TRANSFER)) return USBD_STATUS_INVALID_PARAMETER;
  const ULONG packets = transfer.NumberOfPackets;
  if (packets == 0 || packets > kMaxIsochronousPackets || transfer.Hdr.Length < GET_ISO_URB_SIZE(packets))
    return USBD_STATUS_INVALID_PARAMETER;
  if (transfer.TransferBuffer == nullptr || transfer.TransferBufferMDL != nullptr || transfer.UrbLink != nullptr)
    return USBD_STATUS_INVALID_PARAMETER;
  if ((transfer.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) == 0) return USBD_STATUS_INVALID_PARAMETER;

  ULONG previous = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG offset = transfer.IsoPacket[i].Offset;
    // Offsets 0, 192, 192 pass (a zero-length packet), while 192, 0 fails.
    if (offset < previous || offset > transfer.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
    previous = offset;
  }
  return USBD_STATUS_SUCCESS;
}

ULONG isochronousPacketLength(const _URB_ISOCH_TRANSFER& transfer, ULONG index) {
  // With offsets 0 and 192 and TransferBufferLength 400, packet 0 has 192 bytes and packet 1 has
  // 208.
  const ULONG end = index + 1 < transfer.NumberOfPackets ? transfer.IsoPacket[index + 1].Offset : transfer.TransferBufferLength;
  return end - transfer.IsoPacket[index].Offset;
}
