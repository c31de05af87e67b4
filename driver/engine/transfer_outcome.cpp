/*
 * Classifies a completed isochronous transfer by the stop flag, then each packet's status, then
 * the request's status, in that fixed order; the first rule that matches decides.
 */
#include "driver/engine/transfer_outcome.h"

#include <algorithm>

namespace {

bool IsDeviceError(Direction direction, USBD_STATUS status) {
  if (status == USBD_STATUS_DEV_NOT_RESPONDING) return true;
  return direction == DIRECTION_CAPTURE && (status == USBD_STATUS_XACT_ERROR || status == USBD_STATUS_DEVICE_GONE);
}

template <typename Match>
bool AnyPacket(const _URB_ISOCH_TRANSFER& urb, ULONG packetCapacity, Match match) {
  const ULONG packets = std::min(urb.NumberOfPackets, packetCapacity);
  for (ULONG i = 0; i < packets; ++i) {
    if (match(urb.IsoPacket[i].Status)) return true;
  }
  return false;
}

}  // namespace

TransferOutcome DecideTransferOutcome(Direction direction, const _URB_ISOCH_TRANSFER& urb, ULONG packetCapacity,
                                      const TransferCompletion& completion) {
  if (completion.stopping) return TransferOutcome::Retire;
  if (AnyPacket(urb, packetCapacity, [direction](USBD_STATUS s) { return IsDeviceError(direction, s); })) {
    return TransferOutcome::Retire;
  }
  if (NT_SUCCESS(completion.requestStatus)) return TransferOutcome::Carry;
  // Reached only when the request failed, so a request whose Cancel flag was set but that still
  // succeeded carries on.
  if (completion.cancelledByEngine) return TransferOutcome::Retire;
  if (urb.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED) return TransferOutcome::ResubmitMissed;
  if (urb.Hdr.Status == USBD_STATUS_CANCELED &&
      AnyPacket(urb, packetCapacity, [](USBD_STATUS s) { return s == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW; })) {
    return TransferOutcome::ResubmitMissed;
  }
  // A cancelled request where every packet was accessed by the hardware also ends here and
  // retires.
  return TransferOutcome::Retire;
}
