#pragma once
// One isochronous transfer of a stream: its request, its URB (in the same pool block, right after
// the record) and its buffer (a slot of the transfer block).
//
// Who owns the record when, through `phase` (the only field both sides touch concurrently):
//   Submitted  the request is with the USB stack; nobody else touches the record.
//   Completing the completion routine works on it (dispatch level).
//   Idle       retired (or never submitted): the stop path may free it.
//   Orphaned   the stop path gave up waiting for its completion and freed its stream; the record,
//              its request and its buffer slot stay the orphan's, on the engine's orphan list.
//   OrphanDone the completion of an orphan arrived; the next start, stop or teardown frees it.
//   Released   the engine was torn down with the orphan still out: its completion frees the
//              record and the request and drops its reference on the transfer block.
// A completion routine moves Submitted to Completing before it reads anything else, and an
// orphan's routine touches nothing but `phase` (its stream is gone) unless it was Released.

#include <atomic>
#include <cstdint>

#include "formats/stream_owner.h"
#include "platform/kernel/io.h"
#include "platform/usb/urb.h"

struct IsoStream;

enum class TransferPhase : uint32_t { Idle, Submitted, Completing, Orphaned, OrphanDone, Released };

struct TransferContext {
  uint32_t index = 0;  // request and buffer number within its direction
  Direction direction = DIRECTION_PLAYBACK;
  PIRP irp = nullptr;
  URB* urb = nullptr;
  USHORT urbBytes = 0;
  uint8_t* buffer = nullptr;
  uint32_t bufferBytes = 0;
  uint32_t bufferSlot = 0;      // in the transfer block, taken until the record is freed
  uint32_t frames = 0;          // playback: frames this transfer carries
  uint32_t nextFrames = 0;      // playback: frames precomputed for the transfer built after it
  uint32_t framesReceived = 0;  // capture: frames the last completion delivered
  IsoStream* stream = nullptr;
  TransferContext* nextOrphan = nullptr;  // the engine's orphan list; passive level only
  uint8_t* releasedBlock = nullptr;       // Released: the transfer block it holds a reference on
  std::atomic<TransferPhase> phase{TransferPhase::Idle};
};

// A zeroed record with its URB in one pool block; null when the pool fails. Passive level.
TransferContext* AllocateTransferRecord();
// Any level up to dispatch.
void FreeTransferRecord(TransferContext* transfer);
