#pragma once
// A user process of another program, as the kernel daemon sees it: its memory, its handles and
// its mappings are reached by calling back into the client. A callback made on a thread that
// runs one of the process's requests travels on that request's connection (the client waits
// there and answers at once); any other callback (an unmap when a device goes away) travels on
// the process's service connection.
//
// A client that does not answer a callback within kClientAnswerDeadline (stopped, hung, or
// written to hold the kernel), or answers out of turn, is taken for gone, as a process that can no
// longer run: the callback fails, the process is abandoned (every one of its connections is shut
// down, which runs it down once their threads have let go), and nothing waits on it again. On
// Windows a stopped program cannot hold a kernel lock; here no client can hold one for longer
// than the deadline.
//
// Once the process is abandoned or has run down, every callback fails at once: reads and writes
// with STATUS_ACCESS_VIOLATION (as a bad address would), handles with STATUS_INVALID_HANDLE,
// mappings with 0, and unmapping a mapping the kernel still records succeeds, since the pages
// went with the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ipc/wire_protocol.h"
#include "platform/kernel/process.h"

// How long the kernel waits for a client to take a callback or an answer, or to answer a
// callback; also how long a new connection may take to say hello.
constexpr std::chrono::milliseconds kClientAnswerDeadline{2000};

struct CallbackRequest {
  wire::Operation operation;
  const void* body;
  size_t bodyBytes;
  const void* payload = nullptr;
  size_t payloadBytes = 0;
  int descriptor = -1;  // sent along; stays the caller's
};

struct CallbackReply {
  wire::AnswerBody answer{};
  std::vector<uint8_t> payload;
  int descriptor = -1;  // received with the answer; belongs to whoever asked
};

class CallbackChannel {
 public:
  virtual ~CallbackChannel() = default;
  // Sends one callback and waits for its answer. False when the channel has ended or ends now
  // (the client went away, answered out of turn, or did not answer in time); `reply` then holds
  // nothing.
  virtual bool call(const CallbackRequest& request, CallbackReply* reply) = 0;
};

class RemoteProcess final : public UserProcess {
 public:
  explicit RemoteProcess(uint32_t processId);

  // Passive level, any thread, as UserProcess describes; memory copies larger than one message
  // travel as several callbacks.
  uint32_t id() const override;
  NTSTATUS readMemory(uint64_t userAddress, void* destination, size_t bytes) override;
  NTSTATUS writeMemory(uint64_t userAddress, const void* source, size_t bytes) override;
  uint64_t mapPages(int fd, uint64_t offset, size_t bytes) override;
  NTSTATUS unmapPages(uint64_t userAddress, size_t bytes) override;
  NTSTATUS resolveHandle(HANDLE handle, ResolvedUserHandle* resolved) override;

  // The channel for callbacks made outside the process's requests (null: none).
  void setServiceChannel(std::shared_ptr<CallbackChannel> channel);
  // The process is gone: later callbacks fail at once and its mappings are forgotten.
  void runDown();
  size_t mappings() const;

  // Any thread, quick (no lock of the kernel's is taken). The client missed a deadline or broke
  // the protocol: callbacks fail from now on and every connection of the process is shut down,
  // so its threads let go and the process runs down. Idempotent.
  void abandon();
  bool abandoned() const { return gone_.load(); }
  // The connections abandon() shuts down. A socket must be removed before its owner closes it.
  // addConnection is false (nothing recorded) once the process is abandoned.
  bool addConnection(int socket);
  void removeConnection(int socket);

  // For its lifetime, callbacks for `process` made on this thread go to `channel`: the
  // connection whose request the thread is running. Scopes nest.
  class RequestScope {
   public:
    RequestScope(const RemoteProcess& process, CallbackChannel& channel);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

   private:
    const RemoteProcess* previousProcess_;
    CallbackChannel* previousChannel_;
  };

 private:
  bool call(const CallbackRequest& request, CallbackReply* reply);

  const uint32_t id_;
  std::atomic<bool> gone_{false};
  mutable std::mutex mutex_;
  std::map<uint64_t, size_t> mappings_;  // user address -> bytes (whole pages)
  std::shared_ptr<CallbackChannel> service_;
  std::set<int> connections_;
};
