#include "driver/engine/transfer_block.h"

#include <cstring>

#include "driver/engine/pool_tags.h"

NTSTATUS TransferBlock::Allocate() {
  if (bytes_ != nullptr) return STATUS_SUCCESS;
  bytes_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, kTransferBlockTag));
  if (bytes_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(bytes_, 0, kBytes);
  return STATUS_SUCCESS;
}

void TransferBlock::Free() {
  if (bytes_ != nullptr) ExFreePoolWithTag(bytes_, kTransferBlockTag);
  bytes_ = nullptr;
}
