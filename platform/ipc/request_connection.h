#pragma once
// The daemon's end of one request connection of a client process. Its thread reads a request,
// runs it in the process's KernelSession, and answers it; while the request runs, the kernel's
// callbacks for the process travel on this same connection, since the client is waiting on it.
//
// A message that is not a valid request gets an error answer; a message without a readable
// header, a callback answer that was not asked for, or a client that vanished ends the
// connection. A client that does not take a callback or an answer, or answer a callback, within
// kClientAnswerDeadline, or answers a callback out of turn, is abandoned (RemoteProcess::abandon):
// the callback fails as a bad address would and the whole process is run down. A request that
// was running when its connection ended finishes in the kernel with its callbacks failing; its
// answer is dropped.

#include <chrono>
#include <memory>

#include "platform/ipc/broadcast_hub.h"
#include "platform/ipc/remote_process.h"
#include "platform/ipc/seqpacket.h"
#include "platform/ipc/server_session.h"

class RequestConnection final : public CallbackChannel {
 public:
  // `socket` stays the caller's and must outlive serve().
  RequestConnection(int socket, std::shared_ptr<ServerSession> session, BroadcastHub& broadcasts)
      : socket_(socket), session_(std::move(session)), broadcasts_(broadcasts) {}

  // The connection's thread, after the hello: serves requests until the connection ends.
  void serve(PacketReceiver& receiver);
  // The connection's thread, inside a request.
  bool call(const CallbackRequest& request, CallbackReply* reply) override;

 private:
  // Runs one valid request; false when its answer could not be sent.
  bool runRequest(const wire::Message& request);
  bool answer(uint32_t id, NTSTATUS status, uint64_t value = 0, const void* payload = nullptr,
              size_t payloadBytes = 0);
  // False when the client did not make room for the message in time or the connection failed.
  bool sendWithin(std::chrono::steady_clock::time_point deadline, wire::Operation operation, uint32_t id,
                  const void* body, size_t bodyBytes, const void* payload, size_t payloadBytes, int descriptor);
  void abandonProcess();
  void end();

  const int socket_;
  const std::shared_ptr<ServerSession> session_;
  BroadcastHub& broadcasts_;
  PacketReceiver* receiver_ = nullptr;
  bool ended_ = false;
  uint32_t nextCallbackId_ = 1;
};
