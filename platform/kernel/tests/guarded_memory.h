#pragma once
// Memory for tests of code that must stay inside a range it is given (a client's buffer, a
// shared ring): guard bytes on both sides of the payload show a stray write (guardsIntact), and
// the pages around them are inaccessible, so a stray access beyond the guard bytes faults at once.
// Without trailing guard bytes the payload ends exactly where the inaccessible page begins: a range
// that runs past it straddles into unmapped memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class GuardedMemory {
 public:
  static constexpr size_t kGuardBytes = 64;
  static constexpr uint8_t kGuard = 0xC7;

  explicit GuardedMemory(size_t payloadBytes, uint8_t fill = 0xEE, size_t trailingGuardBytes = kGuardBytes)
      : payloadBytes_(payloadBytes), trailingGuardBytes_(trailingGuardBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t used = kGuardBytes + payloadBytes + trailingGuardBytes;
    accessibleBytes_ = (used + page - 1) / page * page;
    mappedBytes_ = accessibleBytes_ + 2 * page;
    void* mapping = mmap(nullptr, mappedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    mapping_ = static_cast<uint8_t*>(mapping);
    uint8_t* accessible = mapping_ + page;
    if (mprotect(accessible, accessibleBytes_, PROT_READ | PROT_WRITE) != 0) std::abort();
    guardsStart_ = accessible + accessibleBytes_ - used;
    std::memset(guardsStart_, kGuard, used);
    std::memset(payload(), fill, payloadBytes);
  }
  ~GuardedMemory() { munmap(mapping_, mappedBytes_); }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  uint8_t* payload() const { return guardsStart_ + kGuardBytes; }
  uint8_t* end() const { return payload() + payloadBytes_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(payload()); }
  bool guardsIntact() const {
    const uint8_t* after = end();
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (guardsStart_[i] != kGuard) return false;
    }
    for (size_t i = 0; i < trailingGuardBytes_; ++i) {
      if (after[i] != kGuard) return false;
    }
    return true;
  }
  template <typename T>
  T read() const {
    T value;
    std::memcpy(&value, payload(), sizeof value);
    return value;
  }

 private:
  size_t payloadBytes_;
  size_t trailingGuardBytes_;
  size_t accessibleBytes_ = 0;
  size_t mappedBytes_ = 0;
  uint8_t* mapping_ = nullptr;
  uint8_t* guardsStart_ = nullptr;
};
