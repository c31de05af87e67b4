#pragma once
// The transport of a user process that reaches the kernel daemon over its socket
// (KernelSocketServer). Each request is one round trip on a connection of its own for as long as
// it runs, so threads of one program never wait for one another's requests; while a request
// runs, the same connection carries the kernel's callbacks into this process (its memory, its
// handles, mappings of kernel pages). A thread of the transport serves the process's service
// connection: callbacks the kernel makes outside this process's requests, and the device
// broadcasts, handed to the subscribers in order.
//
// One transport per process, made in the process that uses it (a forked child makes its own).
// Buffers of a control request are at most 64 KiB each way.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/client_callbacks.h"
#include "platform/ipc/kernel_transport.h"
#include "platform/ipc/transport_status.h"
#include "platform/ipc/wire_protocol.h"

class SocketTransport final : public KernelTransport {
 public:
  // Any thread. Connects to the daemon listening at `socketPath` as a new process.
  // STATUS_DEVICE_NOT_CONNECTED when nothing listens there (the machine is not running);
  // STATUS_ACCESS_DENIED when the daemon refuses this process (another user); STATUS_NOT_SUPPORTED
  // when it speaks another protocol version; STATUS_INSUFFICIENT_RESOURCES when no socket or
  // thread can be made; STATUS_INVALID_PARAMETER when the path does not fit a socket address.
  //
  // `answerLimit` (0: none) bounds the wait for each of the daemon's answers, for programs that
  // must not hang on a daemon that has stopped (the command line): a request not answered in
  // time fails with STATUS_IO_TIMEOUT and its connection is dropped. Clients of the device leave
  // it at 0, as a device-control call waits on a real system.
  static NTSTATUS connect(const std::string& socketPath, std::shared_ptr<SocketTransport>* transport,
                          std::chrono::milliseconds answerLimit = {});
  // Closes the connections: the daemon runs this process down (closes the files it left open).
  // No request may be running.
  ~SocketTransport() override;

  // As KernelTransport describes. When the daemon has gone away a request returns
  // STATUS_DEVICE_NOT_CONNECTED; a buffer the caller cannot read or write, STATUS_ACCESS_VIOLATION.
  UserHandleTable& handles() override;
  NTSTATUS openInterface(std::string_view path, KernelFileId* file) override;
  NTSTATUS deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                           void* output, uint32_t outputLength, uint32_t* bytesReturned) override;
  NTSTATUS close(KernelFileId file) override;
  NTSTATUS listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) override;
  DeviceBroadcastSubscription subscribeBroadcasts(DeviceBroadcastListener listener) override;
  void unsubscribeBroadcasts(DeviceBroadcastSubscription subscription) override;

  // The kernel's id of this process.
  uint32_t processId() const { return processId_; }
  // Arena mappings the kernel made in this process and has not removed.
  size_t mappings() const { return callbacks_.mappings(); }

 private:
  class Connection;
  struct Answer {
    wire::AnswerBody body{};
    const uint8_t* payload = nullptr;  // valid until the connection's next receive
    size_t payloadBytes = 0;
  };
  struct Subscriber {
    DeviceBroadcastSubscription subscription;
    uint64_t after;  // broadcasts up to this number were made before it subscribed
    DeviceBroadcastListener listener;
    bool active = true;
  };

  SocketTransport(std::string socketPath, std::chrono::milliseconds answerLimit);
  NTSTATUS start();
  std::unique_ptr<Connection> acquire(NTSTATUS* status);
  void release(std::unique_ptr<Connection> connection);
  // One request on its own connection; `use` reads the answer before the connection goes back.
  template <typename Use>
  NTSTATUS request(wire::Operation operation, const void* body, size_t bodyBytes, const void* payload,
                   size_t payloadBytes, Use use);
  void serveService();
  void deliver(const wire::Message& broadcast);

  const std::string path_;
  const std::chrono::milliseconds answerLimit_;
  UserHandleTable handles_;
  ClientCallbacks callbacks_{handles_};
  std::array<uint8_t, wire::kTokenBytes> token_{};
  uint32_t processId_ = 0;

  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> idle_;

  std::unique_ptr<Connection> service_;
  std::thread serviceThread_;
  std::atomic<bool> serviceAlive_{false};

  // Held while listeners run, so that an unsubscribe waits for a delivery in progress; recursive
  // so that a listener may unsubscribe from inside its call.
  std::recursive_mutex listenersMutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  DeviceBroadcastSubscription nextSubscription_ = 1;
};
