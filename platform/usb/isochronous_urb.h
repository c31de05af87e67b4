#pragma once
// What the bus driver checks of an isochronous transfer before the host controller queues it, so
// that the controller's frame path can trust every offset and length it reads.

#include "platform/usb/urb.h"

constexpr ULONG kMaxIsochronousPackets = 255;

// Any level; bus driver. USBD_STATUS_SUCCESS for a request the controller can serve:
// Hdr.Length covers GET_ISO_URB_SIZE(NumberOfPackets) with 1 to kMaxIsochronousPackets packets;
// a transfer buffer by address (no MDL, no chained URB); packet offsets that do not decrease and
// stay inside TransferBufferLength; scheduling as soon as possible (the only kind the drivers ask
// for). USBD_STATUS_INVALID_PARAMETER otherwise. The pipe handle is the controller's to check.
USBD_STATUS validateIsochronousUrb(const URB* urb);

// Any level. Bytes of packet `index` of a validated request: up to the next packet's offset, the
// last one up to TransferBufferLength. An IN packet may receive that much, an OUT packet sends it.
ULONG isochronousPacketLength(const _URB_ISOCH_TRANSFER& transfer, ULONG index);
