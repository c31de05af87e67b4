#include "platform/ipc/kernel_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/request_connection.h"
#include "platform/ipc/seqpacket.h"
#include "platform/ipc/service_channel.h"

namespace {

bool makeToken(ProcessToken* token) {
  size_t filled = 0;
  while (filled < token->size()) {
    const ssize_t got = getrandom(token->data() + filled, token->size() - filled, 0);
    if (got < 0 && errno != EINTR) return false;
    if (got > 0) filled += static_cast<size_t>(got);
  }
  return true;
}

bool answerHello(int socket, uint32_t id, NTSTATUS status, uint64_t value = 0, const ProcessToken* token = nullptr) {
  const wire::AnswerBody body{status, 0, value};
  return sendMessage(socket, wire::Operation::Answer, id, body, token != nullptr ? token->data() : nullptr,
                     token != nullptr ? token->size() : 0) == 0;
}

}  // namespace

NTSTATUS KernelSocketServer::start(const std::string& socketPath, std::unique_ptr<KernelSocketServer>* server) {
  server->reset();
  // A file that still answers belongs to a running server; one that does not is left over.
  const int probe = connectSeqPacket(socketPath);
  if (probe >= 0) {
    close(probe);
    return STATUS_UNSUCCESSFUL;
  }
  if (errno == ENAMETOOLONG) return STATUS_INVALID_PARAMETER;
  struct stat existing {};
  if (errno == ECONNREFUSED && lstat(socketPath.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    unlink(socketPath.c_str());
  }
  const int listener = listenSeqPacket(socketPath);
  if (listener < 0) {
    if (errno == ENAMETOOLONG) return STATUS_INVALID_PARAMETER;
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(listener);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::unique_ptr<KernelSocketServer> made(new KernelSocketServer(socketPath, listener, wake));
  try {
    made->acceptThread_ = std::thread([raw = made.get()] { raw->acceptLoop(); });
  } catch (const std::system_error&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *server = std::move(made);
  return STATUS_SUCCESS;
}

KernelSocketServer::KernelSocketServer(std::string path, int listener, int wake)
    : path_(std::move(path)), listener_(listener), wake_(wake) {}

KernelSocketServer::~KernelSocketServer() {
  stop();
  close(wake_);
}

void KernelSocketServer::stop() {
  if (stopping_.exchange(true)) return;
  wakeAcceptLoop();
  if (acceptThread_.joinable()) acceptThread_.join();
  // Connections still waiting in the backlog are reset, and later ones find no socket: a client
  // must never wait for a hello nobody will answer.
  close(listener_);
  unlink(path_.c_str());
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) shutdown(connection->socket, SHUT_RDWR);
    ending.swap(connections_);
  }
  for (const auto& connection : ending) {
    connection->thread.join();
    close(connection->socket);
  }
}

size_t KernelSocketServer::processes() const { return liveProcesses_.load(); }

void KernelSocketServer::wakeAcceptLoop() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void KernelSocketServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      uint64_t count;
      (void)!read(wake_, &count, sizeof count);
      // Ended connections give back their threads and buffers now, not at the next accept.
      reapFinished();
    }
    if (fds[0].revents == 0) continue;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: finished connections give theirs back.
        reapFinished();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    uid_t uid;
    pid_t pid;
    if (!peerCredentials(socket, &uid, &pid) || uid != geteuid()) {
      close(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->peer = pid;
    Connection& started = *connection;
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      close(socket);
      return;
    }
    const auto fromPeer = std::count_if(connections_.begin(), connections_.end(),
                                        [pid](const auto& other) { return other->peer == pid && !other->finished; });
    if (static_cast<size_t>(fromPeer) >= kMaxConnectionsPerPeer) {
      close(socket);
      continue;
    }
    try {
      started.thread = std::thread([this, &started] { serveConnection(started); });
    } catch (const std::system_error&) {
      close(socket);
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

void KernelSocketServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto connection = connections_.begin(); connection != connections_.end();) {
      if ((*connection)->finished.load()) {
        finished.push_back(std::move(*connection));
        connection = connections_.erase(connection);
      } else {
        ++connection;
      }
    }
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
  }
  for (const auto& connection : finished) {
    connection->thread.join();
    close(connection->socket);
  }
}

void KernelSocketServer::serveConnection(Connection& connection) {
  {
    PacketReceiver receiver;
    serveAfterHello(connection, receiver);
  }
  // The peer sees the end at once; the descriptor is closed when the thread is joined.
  shutdown(connection.socket, SHUT_RDWR);
  connection.finished.store(true);
  wakeAcceptLoop();
}

void KernelSocketServer::serveAfterHello(Connection& connection, PacketReceiver& receiver) {
  const int socket = connection.socket;
  // A connection that never says hello holds a thread: it gets the clients' deadline.
  if (!awaitPacket(socket, std::chrono::steady_clock::now() + kClientAnswerDeadline) || !receiver.receive(socket)) {
    return;
  }
  receiver.dropDescriptor();
  wire::Message message;
  if (receiver.parse(wire::Sender::Client, &message) != wire::Verdict::Valid ||
      message.operation() != wire::Operation::Hello) {
    return;
  }
  const auto hello = message.bodyAs<wire::HelloBody>();
  const uint32_t id = message.header.id;
  if (hello.version != wire::kProtocolVersion) {
    answerHello(socket, id, STATUS_NOT_SUPPORTED);
    return;
  }
  const auto role = static_cast<wire::Role>(hello.role);
  ProcessToken token;
  std::memcpy(token.data(), hello.token, token.size());
  std::shared_ptr<ServerSession> session;
  if (role == wire::Role::NewProcess) {
    uid_t uid;
    pid_t pid = 0;
    peerCredentials(socket, &uid, &pid);
    if (!makeToken(&token)) {
      answerHello(socket, id, STATUS_INSUFFICIENT_RESOURCES);
      return;
    }
    session = std::make_shared<ServerSession>(token, static_cast<uint32_t>(pid), liveProcesses_);
    std::lock_guard lock(mutex_);
    sessions_[token] = session;
  } else {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(token);
    if (found != sessions_.end()) session = found->second.lock();
  }
  // An abandoned process takes no new connections; one that is taken is shut down with the rest
  // of the process's if it is abandoned later, and is forgotten before its descriptor is closed.
  if (session == nullptr || !session->process().addConnection(socket)) {
    answerHello(socket, id, STATUS_ACCESS_DENIED);
    return;
  }
  struct Registered {
    std::shared_ptr<RemoteProcess> process;  // may outlive the session, which ends first
    int socket;
    ~Registered() { process->removeConnection(socket); }
  } registered{session->processHandle().lock(), socket};
  if (role == wire::Role::Service) {
    // Attached before the hello is answered, so that a broadcast subscription the client makes
    // once it has the answer finds the channel; the channel sends nothing before that answer.
    auto service = std::make_shared<ServiceChannel>(socket, session->processHandle());
    if (!session->attachService(service)) {
      answerHello(socket, id, STATUS_ACCESS_DENIED);
      return;
    }
    if (!service->open(id, session->process().id())) return;
    service->serve(receiver);
    return;
  }
  if (!answerHello(socket, id, STATUS_SUCCESS, session->process().id(), &token)) return;
  RequestConnection(socket, std::move(session), broadcasts_).serve(receiver);
}
