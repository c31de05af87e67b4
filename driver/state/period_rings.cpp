/*
 * Lays the capture ring and then the playback ring back to back in one pool block, and keeps one
 * header for each so that ring() can build views. If either header setup fails, both headers are
 * reset, so ring() finds nothing.
 */
#include "driver/state/period_rings.h"

#include "driver/state/pool_tags.h"

NTSTATUS PeriodRings::Allocate(uint32_t periodCount, uint32_t periodFrames) {
  Free();
  // For example, 256 frames * 8 bytes give 2048-byte elements; 4 periods make an 8192-byte ring,
  // so 16384 bytes are allocated.
  const uint32_t elementBytes = periodFrames * kBytesPerFrame;
  const size_t ringBytes = size_t{periodCount} * elementBytes;
  void* storage = ExAllocatePoolWithTag(NonPagedPool, 2 * ringBytes, kPeriodRingTag);
  if (storage == nullptr) return STATUS_NO_MEMORY;
  auto* bytes = static_cast<uint8_t*>(storage);
  if (!Ring::initKernel(headers_[0], bytes, periodCount, elementBytes, 2) ||
      !Ring::initKernel(headers_[1], bytes + ringBytes, periodCount, elementBytes, 2)) {
    // Both headers are reset before the block is freed, so neither one describes released memory.
    headers_[0] = headers_[1] = KernelRingHeader{};
    ExFreePoolWithTag(storage, kPeriodRingTag);
    return STATUS_INVALID_PARAMETER;
  }
  storage_ = storage;
  return STATUS_SUCCESS;
}

void PeriodRings::Free() {
  headers_[0] = headers_[1] = KernelRingHeader{};
  if (storage_ != nullptr) ExFreePoolWithTag(storage_, kPeriodRingTag);
  storage_ = nullptr;
}

void PeriodRings::ClearAndReset(Direction direction) {
  if (auto r = ring(direction)) {
    r->clear();
    r->reset();
  }
}

void PeriodRings::ClearAndResetBoth() {
  ClearAndReset(DIRECTION_CAPTURE);
  ClearAndReset(DIRECTION_PLAYBACK);
}
