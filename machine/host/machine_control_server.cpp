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

namespace {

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

bool SameUser(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == getuid();
}

nlohmann::json Failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }
nlohmann::json Success() { return {{"ok", true}}; }

}  // namespace

MachineControlServer::MachineControlServer(SimulatedMachine& machine) : machine_(machine) {}

MachineControlServer::~MachineControlServer() { stop(); }

bool MachineControlServer::start(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return false;
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  unlink(path.c_str());
  if (listener_ < 0 || wake_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    stop();
    return false;
  }
  path_ = path;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void MachineControlServer::stop() {
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
  if (!path_.empty()) unlink(path_.c_str());
  listener_ = wake_ = -1;
  path_.clear();
  requestStop();
}

void MachineControlServer::waitForStopRequest() {
  std::unique_lock lock(mutex_);
  stopRequested_.wait(lock, [this] { return stopping_; });
}

void MachineControlServer::requestStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  stopRequested_.notify_all();
}

void MachineControlServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (SameUser(connection)) serveConnection(connection);
    close(connection);
  }
}

// One controller at a time: a command line sends a request or two and goes. A client that holds
// the connection open without writing cannot block the machine for long.
void MachineControlServer::serveConnection(int connection) {
  std::vector<char> buffer(kMaxControlMessageBytes);
  for (;;) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
    const ssize_t received = recv(connection, buffer.data(), buffer.size(), MSG_TRUNC);
    if (received <= 0) return;
    nlohmann::json answer;
    if (static_cast<size_t>(received) > buffer.size()) {
      answer = Failure("the request is too long");
    } else {
      const auto request = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
      answer = request.is_object() ? handle(request) : Failure("the request is not a JSON object");
    }
    const std::string text = answer.dump();
    if (send(connection, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
  }
}

nlohmann::json MachineControlServer::handle(const nlohmann::json& request) {
  std::string error;
  try {
    const std::string command = request.value("command", "");
    bool done = false;
    if (command == "plug") {
      done = machine_.plug(&error);
    } else if (command == "unplug") {
      done = machine_.unplug(&error);
    } else if (command == "suspend") {
      done = machine_.suspend(&error);
    } else if (command == "resume") {
      done = machine_.resume(&error);
    } else if (command == "source") {
      SourceChoice choice;
      done = SourceFromJson(request, &choice, &error) && machine_.setSource(choice, &error);
    } else if (command == "sink") {
      SinkChoice choice;
      done = SinkFromJson(request, &choice, &error) && machine_.setSink(choice, &error);
    } else if (command == "status") {
      return {{"ok", true}, {"status", StatusToJson(machine_.status())}};
    } else if (command == "stop") {
      requestStop();
      done = true;
    } else {
      error = "unknown command '" + command + "'";
    }
    return done ? Success() : Failure(error);
  } catch (const nlohmann::json::exception&) {
    return Failure("an argument of the request has the wrong type");
  }
}

bool SendMachineCommand(const std::string& path, const nlohmann::json& request, nlohmann::json* answer,
                        std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return false;
  const int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connection < 0 || connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "no machine is running (nothing listens on " + path + ")";
    if (connection >= 0) close(connection);
    return false;
  }
  const std::string text = request.dump();
  std::vector<char> buffer(kMaxControlMessageBytes);
  ssize_t received = -1;
  if (send(connection, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    received = recv(connection, buffer.data(), buffer.size(), 0);
  }
  close(connection);
  if (received <= 0) {
    *error = "the machine did not answer";
    return false;
  }
  *answer = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
  if (!answer->is_object()) {
    *error = "the machine's answer is not one";
    return false;
  }
  return true;
}
