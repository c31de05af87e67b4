#pragma once
// How every operation of the library talks to a driver: a zeroed command block, filled, sent as
// both input and output, answered in place.

#include <cstring>

#include "formats/control_block.h"
#include "platform/win32/files.h"

inline ControlBlock newCommandBlock(uint32_t group, uint32_t command) {
  ControlBlock block;
  std::memset(&block, 0, sizeof block);
  block.group = group;
  block.command = command;
  return block;
}

// The device-control call's success flag; the answer is in `block` afterwards.
inline BOOL sendCommandBlock(HANDLE device, uint32_t ioControlCode, ControlBlock& block) {
  DWORD returned = 0;
  return DeviceIoControl(device, ioControlCode, &block, sizeof block, &block, sizeof block, &returned, nullptr);
}

inline uint64_t slotValue(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
