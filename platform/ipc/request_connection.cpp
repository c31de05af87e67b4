/*
 * Runs one client connection's request loop. serve() reads packets and hands each valid request to
 * runRequest(), which runs it in the session's KernelSession under a RequestScope, so the
 * process's kernel callbacks come back through call() on this same socket and through the same
 * receiver. Requests and callback answers therefore take strict turns on one stream. Every send
 * has a deadline. A failed send, or a late, malformed or mismatched callback answer, abandons the
 * whole process, while end() only shuts the socket down.
 */
#include "platform/ipc/request_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

// receiver_ is set only while this loop runs; call() refuses to work when it is null, so callbacks
// made outside serve() fail at once.
void RequestConnection::serve(PacketReceiver& receiver) {
  receiver_ = &receiver;
  while (!ended_ && receiver.receive(socket_)) {
    wire::Message message;
    const wire::Verdict verdict = receiver.parse(wire::Sender::Client, &message);
    // No request carries a descriptor.
    receiver.dropDescriptor();
    // Unreadable means there is no usable header and so no id to answer; Malformed still carries
    // an id and gets an error answer.
    if (verdict == wire::Verdict::Unreadable) break;
    if (verdict == wire::Verdict::Malformed) {
      if (!answer(message.header.id, STATUS_INVALID_PARAMETER)) break;
      continue;
    }
    switch (message.operation()) {
      case wire::Operation::CallbackAnswer:
        end();  // no callback is outstanding between requests
        break;
      case wire::Operation::Hello:
        // A second hello on a running connection is refused but does not end it.
        if (!answer(message.header.id, STATUS_INVALID_DEVICE_REQUEST)) end();
        break;
      default:
        if (!runRequest(message)) end();
        break;
    }
  }
  // Reached however the loop stopped; end() does nothing after an earlier end(), and clearing
  // receiver_ makes any later call() fail.
  end();
  receiver_ = nullptr;
}

bool RequestConnection::runRequest(const wire::Message& request) {
  KernelSession& kernel = session_->kernel();
  const uint32_t id = request.header.id;
  RemoteProcess::RequestScope scope(session_->process(), *this);
  switch (request.operation()) {
    case wire::Operation::OpenInterface: {
      const std::string path(reinterpret_cast<const char*>(request.payload), request.header.payloadLength);
      KernelFileId file = 0;
      const NTSTATUS status = kernel.openInterface(path, &file);
      return answer(id, status, file);
    }
    case wire::Operation::DeviceControl: {
      const auto body = request.bodyAs<wire::DeviceControlBody>();
      const uint32_t inputLength = request.header.payloadLength;
      // Copied out first: the receive buffer is reused by the callbacks the request makes.
      std::vector<uint8_t> buffer(std::max(inputLength, body.outputLength));
      std::copy_n(request.payload, inputLength, buffer.begin());
      uint32_t returned = 0;
      // Input and output share one buffer sized for the larger of the two, e.g. 16 bytes in and 64
      // out gives 64; only the `returned` bytes go back to the client.
      const NTSTATUS status = kernel.deviceIoControl(body.file, body.ioControlCode, buffer.data(), inputLength,
                                                     buffer.data(), body.outputLength, &returned);
      return answer(id, status, returned, buffer.data(), returned);
    }
    case wire::Operation::CloseFile:
      return answer(id, kernel.close(request.bodyAs<wire::CloseFileBody>().file));
    case wire::Operation::ListInterfaces: {
      std::vector<std::string> paths;
      const NTSTATUS status = kernel.listInterfaces(request.bodyAs<wire::ListInterfacesBody>().interfaceClass, &paths);
      std::string list;
      for (const std::string& path : paths) list.append(path).push_back('\0');
      // The paths joined with NUL terminators must fit one message, e.g. two 10-character paths
      // make 22 bytes; when too long, only the overflow status goes back, whatever listInterfaces
      // returned.
      if (list.size() > wire::kMaxPayload) return answer(id, STATUS_BUFFER_OVERFLOW);
      return answer(id, status, paths.size(), list.data(), list.size());
    }
    case wire::Operation::SetBroadcasts: {
      const bool enable = request.bodyAs<wire::SetBroadcastsBody>().enable != 0;
      // Only enabling is answered with success, carrying what broadcasts_.add returns for this
      // session.
      if (!enable) return answer(id, STATUS_NOT_SUPPORTED);
      return answer(id, STATUS_SUCCESS, broadcasts_.add(*session_));
    }
    default:
      return answer(id, STATUS_INVALID_DEVICE_REQUEST);
  }
}

bool RequestConnection::call(const CallbackRequest& request, CallbackReply* reply) {
  if (ended_ || receiver_ == nullptr) return false;
  // Ids increase per connection, so a stale or reordered answer fails the id check below.
  const uint32_t id = nextCallbackId_++;
  const auto deadline = std::chrono::steady_clock::now() + kClientAnswerDeadline;
  // Sending, waiting and receiving share one deadline, which bounds the whole round trip by
  // kClientAnswerDeadline.
  if (!sendWithin(deadline, request.operation, id, request.body, request.bodyBytes, request.payload,
                  request.payloadBytes, request.descriptor) ||
      !awaitPacket(socket_, deadline) || !receiver_->receive(socket_)) {
    abandonProcess();
    return false;
  }
  wire::Message message;
  if (receiver_->parse(wire::Sender::Client, &message) != wire::Verdict::Valid ||
      message.operation() != wire::Operation::CallbackAnswer || message.header.id != id) {
    // The descriptor a wrong reply brought is closed before abandoning, so it does not stay open.
    receiver_->dropDescriptor();
    abandonProcess();
    return false;
  }
  reply->answer = message.bodyAs<wire::AnswerBody>();
  reply->payload.assign(message.payload, message.payload + message.header.payloadLength);
  // The descriptor passes to the caller, who owns it from here.
  reply->descriptor = receiver_->takeDescriptor();
  return true;
}

bool RequestConnection::answer(uint32_t id, NTSTATUS status, uint64_t value, const void* payload,
                               size_t payloadBytes) {
  if (ended_) return false;
  const wire::AnswerBody body{status, 0, value};
  if (sendWithin(std::chrono::steady_clock::now() + kClientAnswerDeadline, wire::Operation::Answer, id, &body,
                 sizeof body, payload, payloadBytes, -1)) {
    return true;
  }
  // Any failure to send an answer abandons the process, not just this connection.
  abandonProcess();
  return false;
}

bool RequestConnection::sendWithin(std::chrono::steady_clock::time_point deadline, wire::Operation operation,
                                   uint32_t id, const void* body, size_t bodyBytes, const void* payload,
                                   size_t payloadBytes, int descriptor) {
  for (;;) {
    const int sent =
        sendMessage(socket_, operation, id, body, bodyBytes, payload, payloadBytes, descriptor, MSG_DONTWAIT);
    // sendMessage returns 0 or an errno; with MSG_DONTWAIT a full socket shows as EAGAIN instead
    // of blocking.
    if (sent == 0) return true;
    // A client that does not take what it is sent fills its socket; it gets until the deadline.
    if (sent != EAGAIN || !awaitRoom(socket_, deadline)) return false;
  }
}

void RequestConnection::abandonProcess() {
  end();
  session_->process().abandon();
}

void RequestConnection::end() {
  if (ended_) return;
  ended_ = true;
  // Shutdown rather than close: it wakes a thread blocked in receive() and leaves the descriptor
  // for its owner to close.
  shutdown(socket_, SHUT_RDWR);
}
