#pragma once
// Pool tags of the streaming engine, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kTransferBlockTag = KiPoolTag("PxTB");    // the transfer buffers of both directions
constexpr ULONG kTransferContextTag = KiPoolTag("PxTC");  // a transfer's record with its URB
constexpr ULONG kIsoStreamTag = KiPoolTag("PxIS");        // a stream object
constexpr ULONG kRoutingMixTag = KiPoolTag("PxRM");       // the routing mix's own sums
