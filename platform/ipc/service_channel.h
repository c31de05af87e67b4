#pragma once
// The daemon's end of a process's service connection: callbacks the kernel makes outside the
// process's own requests, and the device broadcasts the process subscribed to. One thread runs
// serve() and is the only reader; callers on any thread send under a lock and wait for the
// reader to hand them their answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ipc/remote_process.h"
#include "platform/ipc/seqpacket.h"
#include "platform/kernel/device_broadcast.h"

class ServiceChannel final : public CallbackChannel {
 public:
  // `socket` stays the caller's; it must outlive serve(). Nothing is sent before open().
  // `process` is abandoned when the client misses a callback's deadline.
  ServiceChannel(int socket, std::weak_ptr<RemoteProcess> process) : socket_(socket), process_(std::move(process)) {}

  // Answers the connection's hello (id `helloId`) with success; from then on callbacks and
  // broadcasts go out. Until then broadcasts are dropped (they came before the process could
  // subscribe) and callbacks fail. False when the answer cannot be sent.
  bool open(uint32_t helloId, uint32_t processId);

  // The connection's thread: receives callback answers until the connection ends or the client
  // breaks the protocol; then every waiting and later call fails.
  void serve(PacketReceiver& receiver);
  // Any thread. A client that does not answer within kClientAnswerDeadline, or whose socket is
  // full, is taken for hung: its process is abandoned, so one stuck client cannot hold up the
  // kernel.
  bool call(const CallbackRequest& request, CallbackReply* reply) override;
  // Any thread, quick (device broadcast listeners run on the kernel's threads): a client whose
  // socket is full is too far behind to catch up and loses its service connection.
  void postBroadcast(const DeviceBroadcast& broadcast, uint64_t sequence);

 private:
  struct Waiter {
    bool answered = false;
    CallbackReply reply;
  };

  int send(wire::Operation operation, uint32_t id, const void* body, size_t bodyBytes, const void* payload,
           size_t payloadBytes, int descriptor);
  void end();

  const int socket_;
  const std::weak_ptr<RemoteProcess> process_;
  std::atomic<bool> ended_{false};
  std::mutex sendMutex_;
  bool opened_ = false;  // under sendMutex_
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<uint32_t, Waiter*> waiters_;
  uint32_t nextId_ = 1;
};
