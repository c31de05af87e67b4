#pragma once
// A user process that lives inside the kernel's own process (the in-process transport): its
// memory is this process's memory, read and written with process_vm_readv/process_vm_writev on
// our own pid so a bad address yields EFAULT instead of a fault (own_memory.h); shared pages are
// mapped a second time at another address, so user and kernel addresses of a block really differ. Several
// LocalProcess objects may coexist (a host and a panel in one test), each with its own handles
// and mappings.

#include <map>
#include <mutex>

#include "platform/kernel/process.h"
#include "platform/kernel/user_handles.h"

class LocalProcess final : public UserProcess {
 public:
  // Each object gets an id of its own, above any real process id, so simulated processes in
  // one test are told apart as separate processes would be.
  LocalProcess();
  ~LocalProcess() override;  // removes the mappings still left, as process exit would

  uint32_t id() const override;
  // Addresses inside the kernel's mapping of the arena or of shared pages are refused like
  // unmapped ones: they are kernel memory even though this process could reach them.
  NTSTATUS readMemory(uint64_t userAddress, void* destination, size_t bytes) override;
  NTSTATUS writeMemory(uint64_t userAddress, const void* source, size_t bytes) override;
  uint64_t mapPages(int fd, uint64_t offset, size_t bytes) override;
  NTSTATUS unmapPages(uint64_t userAddress, size_t bytes) override;
  NTSTATUS resolveHandle(HANDLE handle, ResolvedUserHandle* resolved) override;

  UserHandleTable& handles() { return handles_; }
  // Shared pages mapped into the process now.
  size_t mappings() const;
  // Test hook: while set, mapPages fails as it would when the process's address space is full.
  void failMappings(bool fail);

 private:
  const uint32_t id_;
  UserHandleTable handles_;
  mutable std::mutex mutex_;
  std::map<uint64_t, size_t> mappings_;  // user address -> bytes
  bool failMappings_ = false;
};
