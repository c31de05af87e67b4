#pragma once
// A stream object: the transfers of one direction while streaming. Created and freed by the
// engine at passive level; its completion routines reach it through their transfers.

#include <cstdint>

#include "driver/engine/transfer_block.h"
#include "driver/engine/transfer_context.h"
#include "platform/kernel/event.h"
#include "platform/usb/urb.h"

class IsoStreamingEngine;

struct IsoStream {
  IsoStreamingEngine* engine = nullptr;
  Direction direction = DIRECTION_PLAYBACK;
  // Transfers submitted and not yet retired. Interlocked; the completion that takes it to 0 sets
  // `idle` (a notification event the stop path waits on).
  volatile LONG inFlight = 0;
  KEVENT idle;
  USBD_PIPE_HANDLE pipe = nullptr;
  UCHAR endpointAddress = 0;
  uint32_t transferCount = 0;
  TransferContext* transfers[TransferBlock::kTransfersPerDirection] = {};
};
