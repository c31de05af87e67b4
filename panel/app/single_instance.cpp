/*
 * Keeps one panel per user. claim() takes an exclusive flock on panel.lock, and only the holder
 * binds and listens on panel.sock beside it. A start that finds the lock held calls handOver()
 * instead, which connects, writes its command line and closes. After a successful claim, watch()
 * registers the listening socket with the framework's Linux event loop, so acceptOne() runs on the
 * message thread, reads one line from a peer of the same user and passes it to the stored
 * callback. The destructor unregisters that callback, removes the socket file and closes both
 * descriptors.
 */
#include "panel/app/single_instance.h"

#include <fcntl.h>
#include <juce_events/juce_events.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

// A command line longer than this is not one the panel knows.
constexpr size_t kMaxCommandLine = 4096;
// How long the first instance waits for a connected start to finish writing.
constexpr int kReadWaitMs = 500;

// The cleared struct supplies the terminating zero, since only path.size() bytes are copied.
bool addressOf(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // The comparison is >= so that a path exactly as long as sun_path is refused, because there
  // would be no room left for the zero byte.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Asks the kernel for the connecting process's credentials. A failed query counts as another user,
// so that peer's text is dropped.
bool samePeerUser(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder)) {}

// The fd callback is unregistered before the descriptor is closed, so the event loop never watches
// a closed descriptor. An instance that got Taken has listener_ at -1, so it leaves the owner's
// socket file alone.
SingleInstance::~SingleInstance() {
  if (watching_) juce::LinuxEventLoop::unregisterFdCallback(listener_);
  if (listener_ >= 0) {
    ::unlink(socketPath().c_str());
    ::close(listener_);
  }
  if (lock_ >= 0) ::close(lock_);
}

// Errors from create_directories are ignored: a folder that cannot be made shows up as the lock
// file failing to open. The chmod runs on an existing folder too.
SingleInstance::Claim SingleInstance::claim(std::string* error) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  ::chmod(folder_.c_str(), 0700);
  lock_ = ::open((folder_ + "/panel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) {
    *error = "cannot open " + folder_ + "/panel.lock: " + std::strerror(errno);
    return Claim::Unusable;
  }
  // With LOCK_NB a held lock returns at once instead of blocking. The descriptor is closed and
  // reset so the destructor has nothing to release.
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
    return Claim::Taken;
  }
  // Holding the lock, any socket left here is a dead instance's.
  sockaddr_un address{};
  if (!addressOf(socketPath(), &address)) {
    *error = "the socket path " + socketPath() + " is too long";
    return Claim::Unusable;
  }
  ::unlink(socketPath().c_str());
  // The listener is nonblocking, so accept4 in acceptOne returns -1 at once when nothing is
  // pending. Up to 8 starts can queue until watch() begins accepting.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0) {
    *error = "cannot serve " + socketPath() + ": " + std::strerror(errno);
    return Claim::Unusable;
  }
  return Claim::Claimed;
}

// Connect is retried every 20 ms until the deadline, because the owner may hold the lock but not
// yet listen, or the file may be stale. With 2000 ms that is about 100 attempts. Closing the
// connection is what tells acceptOne the line is complete.
bool SingleInstance::handOver(const std::string& commandLine, int waitMs) const {
  sockaddr_un address{};
  if (!addressOf(socketPath(), &address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The line is cut to 4096 bytes, which acceptOne still accepts because it drops only longer
      // text.
      const std::string text = commandLine.substr(0, kMaxCommandLine);
      size_t sent = 0;
      while (sent < text.size()) {
        // With MSG_NOSIGNAL, a receiver that closed early yields an error here instead of a
        // SIGPIPE ending this start.
        const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(connection);
      return sent == text.size();
    }
    ::close(connection);
    // The deadline is checked after a failed attempt, so even waitMs 0 tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Does nothing before a successful claim or on a second call. The lambda captures this, which is
// why the destructor must unregister it.
void SingleInstance::watch(std::function<void(const std::string&)> received) {
  if (listener_ < 0 || watching_) return;
  received_ = std::move(received);
  watching_ = true;
  juce::LinuxEventLoop::registerFdCallback(listener_, [this](int) { acceptOne(); });
}

void SingleInstance::acceptOne() {
  const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  std::string text;
  bool whole = false;  // read up to the end the sender made
  if (samePeerUser(connection)) {
    // A start writes its line and closes at once; one that stalls is cut off rather than let
    // hold the message thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
    char buffer[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{connection, POLLIN, 0};
      // A timeout or poll error ends the read with whole still false, so a partial line is
      // dropped.
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      // whole is true only when recv returns 0, meaning the sender closed after all its bytes. A
      // recv error leaves it false.
      whole = n == 0;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > kMaxCommandLine) break;
    }
  }
  ::close(connection);
  // An empty line, from a sender that connected and closed at once, is still delivered.
  if (whole && text.size() <= kMaxCommandLine && received_) received_(text);
}
