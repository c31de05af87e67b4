/*
 * Implements the client side of the daemon socket. start() makes two connections: a first one that
 * registers a new process and receives its token and id, and a service connection whose thread
 * (serveService) answers kernel callbacks and hands device broadcasts to subscribers. Each request
 * takes an idle connection from the pool, or opens a fresh one and joins it to the process with
 * the token. It runs one exchange on that connection and lets a per-request lambda read the answer
 * while its payload is still valid. The connection then goes back to the pool unless it broke, in
 * which case destroying it closes its socket.
 */
#include "platform/ipc/socket_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ipc/seqpacket.h"
#include "platform/kernel/own_memory.h"

// One connection to the daemon and the request exchange on it.
class SocketTransport::Connection {
 public:
  Connection(int socket, std::chrono::milliseconds answerLimit) : socket_(socket), answerLimit_(answerLimit) {}
  ~Connection() { ::close(socket_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int socket() const { return socket_; }
  bool broken() const { return broken_; }

  // Sends one request and waits for its answer, answering the kernel's callbacks meanwhile
  // through `callbacks` (null: none may come). STATUS_ACCESS_VIOLATION when the payload is not
  // readable (nothing was sent); STATUS_DEVICE_NOT_CONNECTED when the connection ended or the
  // daemon broke the protocol, which also ends it; STATUS_IO_TIMEOUT when an answer limit is set
  // and the daemon said nothing for that long (the connection is ended too).
  NTSTATUS exchange(wire::Operation operation, const void* body, size_t bodyBytes, const void* payload,
                    size_t payloadBytes, ClientCallbacks* callbacks, Answer* answer) {
    // Once broken, the socket has been shut down, so later exchanges fail at once without sending.
    if (broken_) return STATUS_DEVICE_NOT_CONNECTED;
    // Ids count from 1 per connection; the answer must carry the id of this request.
    const uint32_t id = nextId_++;
    const int sent = sendMessage(socket_, operation, id, body, bodyBytes, payload, payloadBytes);
    // No breakOff here: the connection is still in step with the daemon and stays usable for later
    // requests.
    if (sent == EFAULT) return STATUS_ACCESS_VIOLATION;
    if (sent != 0) return breakOff();
    for (;;) {
      // The deadline restarts for each packet, so callbacks keep a request alive: with a 500 ms
      // limit, a daemon that sends a callback every 400 ms never times this request out.
      if (answerLimit_.count() > 0 && !awaitPacket(socket_, std::chrono::steady_clock::now() + answerLimit_)) {
        breakOff();
        return STATUS_IO_TIMEOUT;
      }
      if (!receiver_.receive(socket_)) return breakOff();
      wire::Message message;
      if (receiver_.parse(wire::Sender::Server, &message) != wire::Verdict::Valid) return breakOff();
      if (message.operation() == wire::Operation::Answer) {
        // An answer with another id means the exchange is out of step, so the connection is given
        // up rather than reused.
        if (message.header.id != id) return breakOff();
        answer->body = message.bodyAs<wire::AnswerBody>();
        answer->payload = message.payload;
        answer->payloadBytes = message.header.payloadLength;
        // Answer.payload points into receiver_, which is why it is valid only until this
        // connection's next receive; any descriptor that came with the answer is not kept.
        receiver_.dropDescriptor();
        return STATUS_SUCCESS;
      }
      // Anything but the answer must be a callback, and the caller must have passed handlers;
      // hello exchanges pass null, so a callback during a hello ends the connection.
      if (callbacks == nullptr || !ClientCallbacks::isCallback(message.operation())) return breakOff();
      // The callback's descriptor is handed to the handler; a nonzero result from answering ends
      // the connection.
      if (callbacks->answer(socket_, message, receiver_.takeDescriptor()) != 0) return breakOff();
    }
  }

  PacketReceiver& receiver() { return receiver_; }

 private:
  // Shuts the socket down but leaves closing to the destructor, so socket_ stays this Connection's
  // descriptor while it lives; broken_ makes release() discard the connection.
  NTSTATUS breakOff() {
    broken_ = true;
    receiver_.dropDescriptor();
    shutdown(socket_, SHUT_RDWR);
    return STATUS_DEVICE_NOT_CONNECTED;
  }

  const int socket_;
  const std::chrono::milliseconds answerLimit_;
  PacketReceiver receiver_;
  uint32_t nextId_ = 1;
  bool broken_ = false;
};

namespace {

// Maps a failed connect's errno: nothing at the path gives not connected, a permission error gives
// access denied, an over-long path gives invalid parameter, anything else gives insufficient
// resources.
NTSTATUS connectStatus(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return STATUS_DEVICE_NOT_CONNECTED;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENAMETOOLONG:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace

// *transport is cleared first and set only when start() succeeds; on failure the half-made
// transport is destroyed here, and its destructor shuts down and joins whatever start() got to.
NTSTATUS SocketTransport::connect(const std::string& socketPath, std::shared_ptr<SocketTransport>* transport,
                                  std::chrono::milliseconds answerLimit) {
  transport->reset();
  std::shared_ptr<SocketTransport> made(new SocketTransport(socketPath, answerLimit));
  const NTSTATUS status = made->start();
  if (NT_SUCCESS(status)) *transport = std::move(made);
  return status;
}

SocketTransport::SocketTransport(std::string socketPath, std::chrono::milliseconds answerLimit)
    : path_(std::move(socketPath)), answerLimit_(answerLimit) {}

// Shutting the service socket down makes serveService's receive fail, so the thread ends and can
// be joined before the members it uses go.
SocketTransport::~SocketTransport() {
  if (service_ != nullptr) shutdown(service_->socket(), SHUT_RDWR);
  if (serviceThread_.joinable()) serviceThread_.join();
}

NTSTATUS SocketTransport::start() {
  // The first connection makes the process; the daemon answers with the token that ties this
  // process's later connections to it.
  const int first = connectSeqPacket(path_);
  // errno here is the one left by the failed connectSeqPacket.
  if (first < 0) return connectStatus(errno);
  auto connection = std::make_unique<Connection>(first, answerLimit_);
  wire::HelloBody hello{wire::kProtocolVersion, static_cast<uint32_t>(wire::Role::NewProcess), {}};
  Answer answer;
  // A daemon that refuses a peer closes without answering.
  const NTSTATUS exchanged =
      connection->exchange(wire::Operation::Hello, &hello, sizeof hello, nullptr, 0, nullptr, &answer);
  // A timeout keeps its own status; any other failed exchange means the daemon closed without
  // answering, which is taken as a refusal.
  if (exchanged == STATUS_IO_TIMEOUT) return exchanged;
  if (!NT_SUCCESS(exchanged)) return STATUS_ACCESS_DENIED;
  if (answer.body.status != STATUS_SUCCESS) return answer.body.status;
  // A token of another length is not something this side can store, so the protocol is taken as
  // unsupported.
  if (answer.payloadBytes != token_.size()) return STATUS_NOT_SUPPORTED;
  std::memcpy(token_.data(), answer.payload, token_.size());
  processId_ = static_cast<uint32_t>(answer.body.value);
  // The registering connection becomes the first pooled connection for requests.
  idle_.push_back(std::move(connection));

  // The service connection joins the same process with the token and the Service role.
  const int service = connectSeqPacket(path_);
  if (service < 0) return connectStatus(errno);
  service_ = std::make_unique<Connection>(service, answerLimit_);
  hello.role = static_cast<uint32_t>(wire::Role::Service);
  std::memcpy(hello.token, token_.data(), token_.size());
  if (!NT_SUCCESS(service_->exchange(wire::Operation::Hello, &hello, sizeof hello, nullptr, 0, nullptr, &answer))) {
    return STATUS_ACCESS_DENIED;
  }
  if (answer.body.status != STATUS_SUCCESS) return answer.body.status;
  // serviceAlive_ is set before the thread starts; setting it after could overwrite the false that
  // a thread which has already finished stored.
  try {
    serviceAlive_.store(true);
    serviceThread_ = std::thread([this] { serveService(); });
  } catch (const std::system_error&) {
    serviceAlive_.store(false);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Takes the most recently released connection; a new one is connected outside poolMutex_, so a
// slow connect does not hold up other threads' acquire and release.
std::unique_ptr<SocketTransport::Connection> SocketTransport::acquire(NTSTATUS* status) {
  {
    std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  // Every connection is busy with a request of another thread: this thread gets one of its own.
  const int socket = connectSeqPacket(path_);
  if (socket < 0) {
    *status = STATUS_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  auto connection = std::make_unique<Connection>(socket, answerLimit_);
  wire::HelloBody hello{wire::kProtocolVersion, static_cast<uint32_t>(wire::Role::JoinProcess), {}};
  std::memcpy(hello.token, token_.data(), token_.size());
  Answer answer;
  if (!NT_SUCCESS(connection->exchange(wire::Operation::Hello, &hello, sizeof hello, nullptr, 0, nullptr, &answer)) ||
      answer.body.status != STATUS_SUCCESS) {
    *status = STATUS_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  return connection;
}

// Idle connections are kept open for reuse; a broken one is destroyed here, which closes its
// socket.
void SocketTransport::release(std::unique_ptr<Connection> connection) {
  if (connection->broken()) return;
  std::lock_guard lock(poolMutex_);
  idle_.push_back(std::move(connection));
}

template <typename Use>
NTSTATUS SocketTransport::request(wire::Operation operation, const void* body, size_t bodyBytes, const void* payload,
                                  size_t payloadBytes, Use use) {
  NTSTATUS status = STATUS_SUCCESS;
  std::unique_ptr<Connection> connection = acquire(&status);
  if (connection == nullptr) return status;
  Answer answer;
  status = connection->exchange(operation, body, bodyBytes, payload, payloadBytes, &callbacks_, &answer);
  // use runs only when the exchange succeeded and before release, since answer.payload lives in
  // the connection's receiver; its return, normally the daemon's status, becomes the result.
  if (status == STATUS_SUCCESS) status = use(answer);
  release(std::move(connection));
  return status;
}

UserHandleTable& SocketTransport::handles() { return handles_; }

NTSTATUS SocketTransport::openInterface(std::string_view path, KernelFileId* file) {
  *file = 0;
  // Checked before any connection is taken: an over-long path or one with an embedded NUL is
  // reported not found without asking the daemon.
  if (path.size() > wire::kMaxPathBytes || path.find('\0') != std::string_view::npos) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The path goes as payload with its length and without a terminator.
  return request(wire::Operation::OpenInterface, nullptr, 0, path.data(), path.size(), [&](const Answer& answer) {
    if (NT_SUCCESS(answer.body.status)) *file = answer.body.value;
    return static_cast<NTSTATUS>(answer.body.status);
  });
}

NTSTATUS SocketTransport::deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input,
                                          uint32_t inputLength, void* output, uint32_t outputLength,
                                          uint32_t* bytesReturned) {
  *bytesReturned = 0;
  if (inputLength > wire::kMaxPayload || outputLength > wire::kMaxPayload) return STATUS_INVALID_PARAMETER;
  // outputLength travels in the body, since only the input is sent as payload.
  const wire::DeviceControlBody body{file, ioControlCode, outputLength};
  return request(wire::Operation::DeviceControl, &body, sizeof body, input, inputLength, [&](const Answer& answer) {
    const uint64_t returned = answer.body.value;
    // The payload must be exactly the reported count and fit the output: with outputLength 8,
    // value 4 and a 4-byte payload, 4 bytes are copied; with value 12, nothing is written and the
    // result is STATUS_UNSUCCESSFUL.
    if (returned > outputLength || answer.payloadBytes != returned) return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(KiWriteOwnMemory(reinterpret_cast<uint64_t>(output), answer.payload, returned))) {
      return STATUS_ACCESS_VIOLATION;
    }
    *bytesReturned = static_cast<uint32_t>(returned);
    return static_cast<NTSTATUS>(answer.body.status);
  });
}

NTSTATUS SocketTransport::close(KernelFileId file) {
  const wire::CloseFileBody body{file};
  return request(wire::Operation::CloseFile, &body, sizeof body, nullptr, 0,
                 [](const Answer& answer) { return static_cast<NTSTATUS>(answer.body.status); });
}

NTSTATUS SocketTransport::listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) {
  paths->clear();
  const wire::ListInterfacesBody body{interfaceClass};
  return request(wire::Operation::ListInterfaces, &body, sizeof body, nullptr, 0, [&](const Answer& answer) {
    const auto* text = reinterpret_cast<const char*>(answer.payload);
    // The payload is a run of NUL-terminated strings and must end in NUL so strlen stays inside
    // it: "a\0bc\0" (5 bytes) gives "a" and "bc"; a lone "\0" gives one empty path.
    if (answer.payloadBytes != 0 && text[answer.payloadBytes - 1] != '\0') return STATUS_UNSUCCESSFUL;
    for (size_t start = 0; start < answer.payloadBytes;) {
      const size_t length = std::strlen(text + start);
      paths->emplace_back(text + start, length);
      start += length + 1;
    }
    return static_cast<NTSTATUS>(answer.body.status);
  });
}

DeviceBroadcastSubscription SocketTransport::subscribeBroadcasts(DeviceBroadcastListener listener) {
  // Without a running service thread no broadcast would arrive, so no subscription is made; 0 is
  // the failure value, since ids start at 1.
  if (!serviceAlive_.load()) return 0;
  const wire::SetBroadcastsBody body{1, 0};
  uint64_t after = 0;
  const NTSTATUS status = request(wire::Operation::SetBroadcasts, &body, sizeof body, nullptr, 0,
                                  [&](const Answer& answer) {
                                    // The daemon's value marks the last broadcast made before this
                                    // subscription; deliver skips numbers up to it.
                                    after = answer.body.value;
                                    return static_cast<NTSTATUS>(answer.body.status);
                                  });
  if (!NT_SUCCESS(status)) return 0;
  std::lock_guard lock(listenersMutex_);
  const DeviceBroadcastSubscription subscription = nextSubscription_++;
  subscribers_.push_back(std::make_shared<Subscriber>(Subscriber{subscription, after, std::move(listener)}));
  return subscription;
}

void SocketTransport::unsubscribeBroadcasts(DeviceBroadcastSubscription subscription) {
  std::lock_guard lock(listenersMutex_);
  // Marking inactive matters for a copy deliver already took: a listener unsubscribing during
  // delivery (allowed by the recursive mutex) is skipped for the rest of it.
  std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& subscriber) {
    if (subscriber->subscription != subscription) return false;
    subscriber->active = false;
    return true;
  });
}

// Runs on serviceThread_ until receive fails, a packet is invalid, a callback answer fails or an
// unexpected operation arrives; broadcasts are delivered on this thread in arrival order.
void SocketTransport::serveService() {
  PacketReceiver& receiver = service_->receiver();
  const int socket = service_->socket();
  while (receiver.receive(socket)) {
    wire::Message message;
    if (receiver.parse(wire::Sender::Server, &message) != wire::Verdict::Valid) break;
    if (message.operation() == wire::Operation::Broadcast) {
      receiver.dropDescriptor();
      deliver(message);
    } else if (ClientCallbacks::isCallback(message.operation())) {
      if (callbacks_.answer(socket, message, receiver.takeDescriptor()) != 0) break;
    } else {
      break;
    }
  }
  receiver.dropDescriptor();
  // After this, subscribeBroadcasts refuses new subscriptions.
  serviceAlive_.store(false);
}

void SocketTransport::deliver(const wire::Message& message) {
  // The path is built from the payload with the header's length, so no terminator is needed.
  const auto body = message.bodyAs<wire::BroadcastBody>();
  const DeviceBroadcast broadcast{static_cast<DeviceBroadcastKind>(body.kind), body.interfaceClass,
                                  std::string(reinterpret_cast<const char*>(message.payload),
                                              message.header.payloadLength)};
  std::lock_guard lock(listenersMutex_);
  // A copy, since a listener may unsubscribe; one removed meanwhile is skipped.
  const std::vector<std::shared_ptr<Subscriber>> subscribers = subscribers_;
  for (const std::shared_ptr<Subscriber>& subscriber : subscribers) {
    // With after = 10, broadcast 10 is skipped and 11 delivered.
    if (subscriber->active && body.sequence > subscriber->after) subscriber->listener(broadcast);
  }
}
