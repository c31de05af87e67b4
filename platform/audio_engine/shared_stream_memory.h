#pragma once
// The memory a stream shares with its client: a memfd sealed at its size (the client can neither
// shrink it under the engine's mapping nor grow it), mapped into the machine, and an eventfd the
// engine writes to wake the client. Passive level; made and ended by the engine's thread.

#include <cstddef>
#include <cstdint>
#include <memory>

class SharedStreamMemory {
 public:
  // Null when the memfd, its seals, the mapping or the eventfd cannot be made.
  static std::unique_ptr<SharedStreamMemory> create(size_t bytes);
  ~SharedStreamMemory();
  SharedStreamMemory(const SharedStreamMemory&) = delete;
  SharedStreamMemory& operator=(const SharedStreamMemory&) = delete;

  uint8_t* base() const { return base_; }
  size_t bytes() const { return bytes_; }
  int memoryDescriptor() const { return memory_; }
  int wakeDescriptor() const { return wake_; }

  // Any level, any thread: one system call that never blocks (the counter of an eventfd nobody
  // reads saturates only after 2^64 wakes).
  void wake() const;

 private:
  SharedStreamMemory() = default;
  uint8_t* base_ = nullptr;
  size_t bytes_ = 0;
  int memory_ = -1;
  int wake_ = -1;
};
