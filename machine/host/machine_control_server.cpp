/*
 * Implements both sides of the control socket. start binds a SOCK_SEQPACKET listener and an
 * eventfd, then acceptLoop admits connections from the same uid, up to kMaxConnections, and serves
 * each on its own thread. Each connection thread passes parsed requests to handle. A write to the
 * eventfd wakes the accept thread and every connection thread together, which is how stop ends
 * them before joining them. handle answers status, resources and stop at once and runs changes to
 * the machine one at a time under commandMutex_. SendMachineCommand is the client's half: one
 * connection without blocking, one request, one answer within a limit.
 */
#include "machine/host/machine_control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/host/machine_control_protocol.h"
#include "machine/host/simulated_machine.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/shared_pages.h"

namespace {

// A path that, with its terminating zero, would not fit sun_path is refused rather than cut. The
// zeroed struct and the copied terminator keep sun_path terminated.
bool FillAddress(const std::string& path, sockaddr_un* address, std::string* error) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

uid_t PeerUser(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // On failure this returns uid_t(-1), which acceptLoop compares with getuid() like any other
  // peer.
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

nlohmann::json Failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }
nlohmann::json Success() { return {{"ok", true}}; }

// What the kernel holds now, for finding what a client that went away left behind: pool blocks,
// kernel event objects (a client's event stays while a driver still references it) and the shared
// pages mapped into clients.
nlohmann::json KernelResources() {
  // poolBlocks and poolBytes cover every pool block, while eventObjects counts only the blocks
  // tagged "ObEv".
  const pool_hooks::Usage pool = pool_hooks::outstanding();
  return {{"poolBlocks", pool.blocks},
          {"poolBytes", pool.bytes},
          {"eventObjects", pool_hooks::outstanding(KiPoolTag("ObEv")).blocks},
          {"sharedPageAllocations", KiSharedPagesAliveSince(0)}};
}

// MSG_NOSIGNAL and MSG_DONTWAIT keep a refused client that is gone or not reading from killing or
// stalling the accept thread. The result is ignored because the socket is closed right after.
void SendAnswer(int connection, const nlohmann::json& answer) {
  const std::string text = answer.dump();
  (void)!send(connection, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

MachineControlServer::MachineControlServer(SimulatedMachine& machine) : machine_(machine) {}

MachineControlServer::~MachineControlServer() { stop(); }

bool MachineControlServer::start(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return false;
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Removes a socket file left by an earlier run, since bind fails on an existing path.
  unlink(path.c_str());
  if (listener_ < 0 || wake_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, SOMAXCONN) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    // path_ is still empty here, so stop unlinks nothing this call did not bind. stop also sets
    // stopping_, so a later waitForStopRequest returns at once.
    stop();
    return false;
  }
  path_ = path;
  // The accept thread starts last, once listener_ and wake_ hold their final values, because
  // acceptLoop reads both without a lock.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void MachineControlServer::stop() {
  if (wake_ >= 0) {
    // Nothing in this class reads wake_, so one write leaves it readable for good. It ends every
    // poll in acceptLoop and serveConnection, including polls that start later.
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // Joined before reaping, so no new connection can enter connections_ while they are taken out.
  if (acceptThread_.joinable()) acceptThread_.join();
  // Takes every connection, finished or not. Each thread has seen wake_ and ends after its current
  // request, so the join waits at most for a command already running.
  reapFinished(true);
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
  if (!path_.empty()) unlink(path_.c_str());
  // Reset so that a second stop, such as the destructor's after an explicit call, writes, closes
  // and unlinks nothing.
  listener_ = wake_ = -1;
  path_.clear();
  // Ending the server also releases anyone blocked in waitForStopRequest.
  requestStop();
}

void MachineControlServer::waitForStopRequest() {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when a stop was requested before the wait, and it absorbs
  // spurious wakeups.
  stopRequested_.wait(lock, [this] { return stopping_; });
}

void MachineControlServer::requestStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  stopRequested_.notify_all();
}

void MachineControlServer::acceptLoop() {
  for (;;) {
    // Rebuilt each round because poll overwrites revents.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake event takes precedence over a pending connection: once stop writes it, no one new
    // is accepted.
    if (fds[1].revents != 0) return;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    // Runs before connectionsMutex_ is taken below, because it locks that mutex itself. Doing it
    // here keeps the count checked below from including threads that have ended.
    reapFinished(false);
    // Checked on top of the folder's permissions. The refusal is sent as a normal Failure answer
    // so the other user's command line prints it.
    if (const uid_t peer = PeerUser(socket); peer != getuid()) {
      SendAnswer(socket, Failure("refused: this machine serves only the user it runs as (uid " +
                                 std::to_string(getuid()) + "), not uid " + std::to_string(peer)));
      close(socket);
      continue;
    }
    std::lock_guard lock(connectionsMutex_);
    if (connections_.size() >= kMaxConnections) {
      SendAnswer(socket, Failure("the machine is serving too many control connections; try again"));
      close(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    // The thread holds a reference into the heap Connection, whose address the unique_ptr keeps
    // fixed through the move into the list. The thread may finish before push_back, but
    // reapFinished sees it only after the push, since both run under connectionsMutex_.
    Connection& started = *connection;
    try {
      started.thread = std::thread([this, &started] { serveConnection(started); });
    } catch (const std::system_error&) {
      close(socket);
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

void MachineControlServer::reapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(connectionsMutex_);
    // Connections are moved out under the lock and joined after it is released, so the lock is
    // never held while waiting for a thread.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished.load()) {
        ending.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& connection : ending) {
    connection->thread.join();
    // Closed here, after the join, and never by serveConnection, so the descriptor number cannot
    // be reused while its thread still uses it.
    close(connection->socket);
  }
}

// A command line sends a request or two and goes; one that holds its connection open without
// writing is let go after kIdleLimit, and holds up only its own thread meanwhile.
void MachineControlServer::serveConnection(Connection& connection) {
  // One buffer sized for the largest message, reused for every request on this connection.
  std::vector<char> buffer(kMaxControlMessageBytes);
  for (;;) {
    pollfd fds[2] = {{connection.socket, POLLIN, 0}, {wake_, POLLIN, 0}};
    // kIdleLimit of 10 s gives 10000 ms.
    const int limit = static_cast<int>(std::chrono::milliseconds(kIdleLimit).count());
    // A return of 0 means the idle limit passed, a negative return means an error (EINTR
    // included), and a readable wake_ means stop. Each of these ends the connection.
    if (poll(fds, 2, limit) <= 0 || fds[1].revents != 0) break;
    // MSG_TRUNC makes recv report the message's full length even when it was cut to fit the
    // buffer, so an oversized request is detected below. SOCK_SEQPACKET drops the rest of a cut
    // message. A return of 0 means the client closed.
    const ssize_t received = recv(connection.socket, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (received <= 0) break;
    nlohmann::json answer;
    if (static_cast<size_t>(received) > buffer.size()) {
      answer = Failure("the request is too long");
    } else {
      // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object
      // and gets the same refusal.
      const auto request = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
      answer = request.is_object() ? handle(request) : Failure("the request is not a JSON object");
    }
    const std::string text = answer.dump();
    // A failed send, such as to a client that is gone or whose buffer is full under MSG_DONTWAIT,
    // ends the connection instead of waiting.
    if (send(connection.socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  // Set after the last use of the socket; from here, reapFinished may join this thread and close
  // the socket.
  connection.finished.store(true);
}

nlohmann::json MachineControlServer::handle(const nlohmann::json& request) {
  std::string error;
  try {
    // value throws when "command" is not a string. The catch below turns that, and the same throw
    // from SourceFromJson or SinkFromJson, into a Failure.
    const std::string command = request.value("command", "");
    // status, resources and stop are answered before commandMutex_ is taken, so they respond even
    // while a slow change runs.
    if (command == "status") return {{"ok", true}, {"status", StatusToJson(machine_.status())}};
    if (command == "resources") return {{"ok", true}, {"resources", KernelResources()}};
    if (command == "stop") {
      // Only records the request and wakes waitForStopRequest; the stopping itself is done by the
      // thread waiting there.
      requestStop();
      return Success();
    }
    // Held until this request returns, so plug, unplug, suspend, resume, source and sink never
    // overlap. An unknown command also takes the lock before it is refused.
    std::lock_guard commands(commandMutex_);
    bool done = false;
    if (command == "plug") {
      // "descriptors" is optional and is passed as an empty string when absent.
      done = machine_.plug(&error, request.value("descriptors", std::string()));
    } else if (command == "unplug") {
      done = machine_.unplug(&error);
    } else if (command == "suspend") {
      done = machine_.suspend(&error);
    } else if (command == "resume") {
      done = machine_.resume(&error);
    } else if (command == "source") {
      SourceChoice choice;
      // Because of &&, setSource runs only with a checked choice, and a bad argument leaves the
      // parsing sentence in error.
      done = SourceFromJson(request, &choice, &error) && machine_.setSource(choice, &error);
    } else if (command == "sink") {
      SinkChoice choice;
      done = SinkFromJson(request, &choice, &error) && machine_.setSink(choice, &error);
    } else {
      error = "unknown command '" + command + "'";
    }
    return done ? Success() : Failure(error);
  } catch (const nlohmann::json::exception&) {
    return Failure("an argument of the request has the wrong type");
  }
}

bool SendMachineCommand(const std::string& path, const nlohmann::json& request, nlohmann::json* answer,
                        std::string* error, std::chrono::milliseconds limit) {
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return false;
  // Non-blocking: a machine that has stopped taking connections must not hold the command line.
  const int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connection < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // With SOCK_NONBLOCK, a full listen backlog gives EAGAIN at once instead of blocking. errno is
  // saved before close can change it.
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    close(connection);
    // EACCES and EPERM come from the socket file's permissions. Every other errno, such as ENOENT
    // or ECONNREFUSED, is reported as no machine running.
    if (failure == EACCES || failure == EPERM) {
      *error = "refused: the machine at " + path + " belongs to another user";
    } else if (failure == EAGAIN) {
      *error = "the machine at " + path + " takes no more connections; it may be stuck (see its log)";
    } else {
      *error = "no machine is running (nothing listens on " + path + ")";
    }
    return false;
  }
  const std::string text = request.dump();
  std::vector<char> buffer(kMaxControlMessageBytes);
  ssize_t received = -1;
  // A failed or short send leaves received at -1, which ends in the no-answer sentence below.
  if (send(connection, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    pollfd waiting{connection, POLLIN, 0};
    int ready;
    do {
      ready = poll(&waiting, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      close(connection);
      *error = "the machine did not answer within " + std::to_string(limit.count() / 1000) +
               " s; it may be stopped or stuck (see its log)";
      return false;
    }
    // poll also wakes on a hang-up; recv then returns 0 or fails, and both are reported below as
    // no answer.
    received = recv(connection, buffer.data(), buffer.size(), 0);
  }
  close(connection);
  if (received <= 0) {
    *error = "the machine closed the connection without an answer";
    return false;
  }
  *answer = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
  if (!answer->is_object()) {
    *error = "the machine's answer is not one";
    return false;
  }
  return true;
}
