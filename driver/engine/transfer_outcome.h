#pragma once
// What a completed isochronous transfer does next: carry on (its data is used and it goes back to
// the USB stack), go back unchanged because the host controller did not serve it in time, or
// retire (it leaves the stream for good and the stream's in-flight count drops).
//
// Rules, in order:
//   1. The engine is stopping: retire.
//   2. A packet carries a device error: retire. Capture counts "not responding", "transaction
//      error" and "device gone"; playback counts "not responding" (a gone device fails the whole
//      request, rule 5). Packets are looked at before the request's status because a one-packet
//      transfer whose packet failed also fails as a whole ("isochronous request failed"), and a
//      device error must not pass for a scheduling miss.
//   3. The request succeeded: carry on.
//   4. The request was cancelled by the engine itself: retire.
//   5. "Isochronous request failed", or "cancelled" with a packet the host controller never
//      accessed (the stack aborted it without us asking): resubmit as missed. Anything else
//      (device gone, a refused request): retire.
// Any level; pure.

#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"
#include "platform/usb/urb.h"

enum class TransferOutcome { Carry, ResubmitMissed, Retire };

struct TransferCompletion {
  NTSTATUS requestStatus;
  bool cancelledByEngine;  // the request's Cancel flag
  bool stopping;
};

// `packetCapacity`: packet descriptors the URB has room for; packets beyond it are not read even
// if NumberOfPackets claims more.
TransferOutcome DecideTransferOutcome(Direction direction, const _URB_ISOCH_TRANSFER& urb, ULONG packetCapacity,
                                      const TransferCompletion& completion);
