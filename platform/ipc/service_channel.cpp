#include "platform/ipc/service_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int kNotOpen = ENOTCONN;

}  // namespace

bool ServiceChannel::open(uint32_t helloId, uint32_t processId) {
  std::lock_guard lock(sendMutex_);
  if (ended_.load()) return false;
  const wire::AnswerBody body{STATUS_SUCCESS, 0, processId};
  opened_ = sendMessage(socket_, wire::Operation::Answer, helloId, body) == 0;
  return opened_;
}

void ServiceChannel::serve(PacketReceiver& receiver) {
  while (!ended_.load() && receiver.receive(socket_)) {
    wire::Message message;
    if (receiver.parse(wire::Sender::Client, &message) != wire::Verdict::Valid ||
        message.operation() != wire::Operation::CallbackAnswer) {
      break;
    }
    std::lock_guard lock(mutex_);
    auto waiter = waiters_.find(message.header.id);
    // An answer nobody asked for (or one that came after its caller gave up).
    if (waiter == waiters_.end()) break;
    waiter->second->reply.answer = message.bodyAs<wire::AnswerBody>();
    waiter->second->reply.payload.assign(message.payload, message.payload + message.header.payloadLength);
    waiter->second->reply.descriptor = receiver.takeDescriptor();
    waiter->second->answered = true;
    waiters_.erase(waiter);
    answered_.notify_all();
  }
  receiver.dropDescriptor();
  end();
}

bool ServiceChannel::call(const CallbackRequest& request, CallbackReply* reply) {
  Waiter waiter;
  uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (ended_.load()) return false;
    id = nextId_++;
    waiters_[id] = &waiter;
  }
  const int sent = send(request.operation, id, request.body, request.bodyBytes, request.payload,
                        request.payloadBytes, request.descriptor);
  std::unique_lock lock(mutex_);
  if (sent == 0) {
    answered_.wait_for(lock, kClientAnswerDeadline, [&] { return waiter.answered || ended_.load(); });
  }
  if (waiter.answered) {
    *reply = std::move(waiter.reply);
    return true;
  }
  waiters_.erase(id);
  lock.unlock();
  if (sent != kNotOpen) {
    end();
    // Quick and lock-free for the kernel: the process's threads run it down, not this one.
    if (const std::shared_ptr<RemoteProcess> process = process_.lock()) process->abandon();
  }
  return false;
}

void ServiceChannel::postBroadcast(const DeviceBroadcast& broadcast, uint64_t sequence) {
  const wire::BroadcastBody body{static_cast<uint32_t>(broadcast.kind), 0, sequence, broadcast.interfaceClass};
  const size_t linkBytes = std::min(broadcast.symbolicLink.size(), wire::kMaxPathBytes);
  const int sent = send(wire::Operation::Broadcast, 0, &body, sizeof body, broadcast.symbolicLink.data(), linkBytes, -1);
  if (sent != 0 && sent != kNotOpen) end();
}

int ServiceChannel::send(wire::Operation operation, uint32_t id, const void* body, size_t bodyBytes,
                         const void* payload, size_t payloadBytes, int descriptor) {
  std::lock_guard lock(sendMutex_);
  // Checked under the send lock, which end() also takes: once the channel has ended its socket
  // may be closed by its owner, and nothing may be sent on the number any more.
  if (ended_.load()) return EPIPE;
  if (!opened_) return kNotOpen;
  return sendMessage(socket_, operation, id, body, bodyBytes, payload, payloadBytes, descriptor, MSG_DONTWAIT);
}

void ServiceChannel::end() {
  bool first;
  {
    std::lock_guard sendLock(sendMutex_);
    first = !ended_.exchange(true);
  }
  {
    std::lock_guard lock(mutex_);
    answered_.notify_all();
  }
  // Wakes the reader. Only the first end may touch the socket: serve() ends the channel before
  // it returns, and the owner closes the descriptor after that.
  if (first) shutdown(socket_, SHUT_RDWR);
}
