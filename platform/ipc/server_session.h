#pragma once
// One client process as the daemon keeps it: its kernel session, the RemoteProcess its requests
// run for, and its service connection. Every connection of the process holds the session; when
// the last one ends (the process exited or died), the session runs the process down.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/ipc/kernel_session.h"
#include "platform/ipc/remote_process.h"
#include "platform/ipc/service_channel.h"
#include "platform/ipc/wire_protocol.h"

using ProcessToken = std::array<uint8_t, wire::kTokenBytes>;

class ServerSession {
 public:
  // `live` counts the sessions that have not finished running down.
  ServerSession(const ProcessToken& token, uint32_t processId, std::atomic<size_t>& live)
      : live_(live), token_(token), process_(std::make_shared<RemoteProcess>(processId)), kernel_(process_) {}
  // Process rundown: callbacks fail from here on, then the files left open are closed, so their
  // cleanup and close requests reach the drivers without waiting on a client that is gone.
  ~ServerSession() { process_->runDown(); }
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  const ProcessToken& token() const { return token_; }
  RemoteProcess& process() { return *process_; }
  std::weak_ptr<RemoteProcess> processHandle() const { return process_; }
  KernelSession& kernel() { return kernel_; }

  // False when the process has a service connection already.
  bool attachService(std::shared_ptr<ServiceChannel> service) {
    std::lock_guard lock(mutex_);
    if (service_ != nullptr) return false;
    service_ = service;
    process_->setServiceChannel(std::move(service));
    return true;
  }
  std::shared_ptr<ServiceChannel> service() const {
    std::lock_guard lock(mutex_);
    return service_;
  }

 private:
  // Counts the session until every other member is gone: first declared, last destroyed.
  struct LiveCount {
    explicit LiveCount(std::atomic<size_t>& count) : count(count) { ++count; }
    ~LiveCount() { --count; }
    std::atomic<size_t>& count;
  } live_;
  const ProcessToken token_;
  const std::shared_ptr<RemoteProcess> process_;
  KernelSession kernel_;  // after process_: destroyed first, while the process has already run down
  mutable std::mutex mutex_;
  std::shared_ptr<ServiceChannel> service_;
};
