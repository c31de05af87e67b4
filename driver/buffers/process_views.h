#pragma once
// What one client process holds of the driver's memory: its shared buffers under its own keys and
// its own mapping of the status block per slot. A record is taken when a process makes its first
// view and freed once it holds nothing, so while it names a process, the process's mappings keep
// that process object alive and its address cannot name another one.
//
// Passive level, under the device's control lock (ClientBuffers).

#include "driver/buffers/shared_buffer_table.h"
#include "driver/buffers/status_block_mappings.h"
#include "platform/kernel/process.h"

struct ProcessViews {
  const UserProcess* process = nullptr;  // null: the record is free
  SharedBufferTable buffers;
  StatusBlockMappings statusMappings;

  bool holdsNothing() const { return buffers.count() == 0 && !statusMappings.any(); }
};
