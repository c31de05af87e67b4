#pragma once
// The transport of a program that runs the kernel in its own process (tests, the machine's
// single-process mode): each request runs in the kernel at once, on the caller's thread, in the
// context of the caller's LocalProcess. The caller's buffers are copied through that process's
// memory services, as a system call copies them, so a bad buffer fails with
// STATUS_ACCESS_VIOLATION instead of faulting.

#include <memory>

#include "platform/ipc/kernel_session.h"
#include "platform/ipc/kernel_transport.h"
#include "platform/kernel/local_process.h"

class InProcessTransport final : public KernelTransport {
 public:
  // `process` is the simulated process whose requests this transport carries (a fresh one when
  // null); the kernel closes the files it left open when the transport goes.
  explicit InProcessTransport(std::shared_ptr<LocalProcess> process = nullptr);

  const std::shared_ptr<LocalProcess>& process() const { return process_; }
  const KernelSession& session() const { return session_; }

  UserHandleTable& handles() override;
  NTSTATUS openInterface(std::string_view path, KernelFileId* file) override;
  NTSTATUS deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                           void* output, uint32_t outputLength, uint32_t* bytesReturned) override;
  NTSTATUS close(KernelFileId file) override;
  NTSTATUS listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) override;
  DeviceBroadcastSubscription subscribeBroadcasts(DeviceBroadcastListener listener) override;
  void unsubscribeBroadcasts(DeviceBroadcastSubscription subscription) override;

 private:
  std::shared_ptr<LocalProcess> process_;
  KernelSession session_;
};
