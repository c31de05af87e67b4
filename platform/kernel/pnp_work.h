#pragma once
// Plug and Play work runs one operation at a time, as the system's Plug and Play engine does: an
// operation holds the operation lock for its whole length, sending requests to drivers and waiting
// for them. Work that arises where it cannot run at once (inside another operation, above passive
// level, or while another thread is at work) is queued, and the thread that holds the lock runs
// it before letting go. Nothing here ever waits for the lock except PnpOperation.

#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/process.h"

enum class PnpWorkKind : uint32_t {
  EnumerateBus = 1,   // query the bus relations of the node again
  FinishRemoval = 2,  // remove an unplugged node if nothing holds it any more
};

// Passive level. Holds the operation lock while it lives (operations nest on one thread) and runs
// in the system's context, not in the user process of the request that led here. The outermost
// one runs the queued work before it lets go.
class PnpOperation {
 public:
  PnpOperation();
  ~PnpOperation();
  PnpOperation(const PnpOperation&) = delete;
  PnpOperation& operator=(const PnpOperation&) = delete;

 private:
  CurrentProcessScope systemContext_;
};

// Any level up to dispatch, any thread. Queues work on the node of `pdo` (looked up when the work
// runs; a node gone by then is skipped). At passive level with no operation running anywhere, the
// work runs before this returns; above passive level a worker thread runs it.
void KiQueuePnpWork(PnpWorkKind kind, PDEVICE_OBJECT pdo);

// Defined by the manager: runs one piece of queued work, inside an operation.
void KiRunPnpWork(PnpWorkKind kind, PDEVICE_OBJECT pdo);
