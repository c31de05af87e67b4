/*
 * Creates and releases one stream's shared memfd, its mapping and its wake eventfd, all tied to
 * the object's lifetime.
 */
#include "platform/audio_engine/shared_stream_memory.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

std::unique_ptr<SharedStreamMemory> SharedStreamMemory::create(size_t bytes) {
  std::unique_ptr<SharedStreamMemory> memory(new SharedStreamMemory());
  memory->memory_ = memfd_create("pellox-audio-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // Any failure returns null, and the destructor then releases whatever was made, since unmade
  // descriptors stay -1 and an unmapped base stays null. Sealing comes before mapping, so the size
  // is already fixed when it is mapped.
  if (memory->memory_ < 0 || ftruncate(memory->memory_, static_cast<off_t>(bytes)) != 0 ||
      fcntl(memory->memory_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return nullptr;
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory->memory_, 0);
  if (mapped == MAP_FAILED) return nullptr;
  memory->base_ = static_cast<uint8_t*>(mapped);
  memory->bytes_ = bytes;
  memory->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (memory->wake_ < 0) return nullptr;
  return memory;
}

SharedStreamMemory::~SharedStreamMemory() {
  if (base_ != nullptr) munmap(base_, bytes_);
  if (memory_ >= 0) close(memory_);
  if (wake_ >= 0) close(wake_);
}

// When the counter is full the nonblocking write fails, and its result is ignored.
void SharedStreamMemory::wake() const {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}
