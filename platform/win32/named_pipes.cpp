/*
 * Maps pipe names onto Unix stream sockets in a private folder and hands out each end as a local
 * object handle. A server's CreateNamedPipeA finds or opens the name's shared PipeListener in a
 * process-wide registry and counts its instances there. ConnectNamedPipe accepts one socket from
 * that listener and sends a one-byte welcome, and the client's open waits for that byte. ReadFile
 * and WriteFile then poll the connection together with the end's eventfd and the call's cancel
 * descriptor, so closing the handle or cancelling ends a blocked call. When the last instance of a
 * name goes, the listener leaves the registry, which unlinks the socket and releases the lock
 * file.
 */
#include "platform/win32/named_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "machine/host/machine_folders.h"
#include "platform/win32/local_objects.h"
#include "platform/win32/thread_internal.h"
#include "platform/win32/win32_errors.h"

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = sizeof kPipePrefix - 1;
// Limit on the part after the prefix. Escaping can make the file name up to three times longer, so
// socketPathOf still checks the whole path against sun_path.
constexpr size_t kLongestPipeName = 256;
// What a server sends on taking a connection; the client's open waits for it.
constexpr char kAccepted = 1;

BOOL failWith(DWORD error) {
  SetLastError(error);
  return 0;
}

HANDLE failOpen(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Set by setNamedPipeFolder, where empty means the default under the machine's runtime folder. It
// is read under folderMutex on every path lookup, so a change applies to names resolved after it.
std::mutex folderMutex;
std::string chosenFolder;

std::string pipeFolder() {
  std::lock_guard lock(folderMutex);
  if (!chosenFolder.empty()) return chosenFolder;
  return ResolveMachineFolders().runtime + "/pipes";
}

// Makes the folder where missing and checks it is this user's alone: a pipe name is the whole of
// a server's identity, so nobody else may plant one.
bool preparePrivateFolder(const std::string& folder) {
  // Makes the parent first, one level only, so a fresh runtime folder works. mkdir failures are
  // ignored because the lstat check below alone decides.
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(folder.substr(0, slash).c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  // lstat does not follow a symlink, so a link planted in the folder's place fails S_ISDIR. The
  // group and other permission bits must all be clear.
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

// The socket's file name for a pipe name: its part after the prefix in lower case, every byte
// other than a letter, a digit, '.', '_' or '-' as %XX. ERROR_SUCCESS or the name's error.
DWORD socketPathOf(LPCSTR name, std::string* path) {
  if (!isPipeName(name)) return ERROR_INVALID_NAME;
  const std::string_view rest(name + kPipePrefixLength);
  if (rest.empty() || rest.size() > kLongestPipeName) return rest.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE;
  // Example: "\\.\pipe\My Pipe" gives "pipe.my%20pipe", because the space (0x20) is escaped and
  // the letters are lowered.
  std::string file = "pipe.";
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '.' || c == '_' || c == '-') {
      file += static_cast<char>(std::tolower(byte));
    } else {
      char escaped[4];
      // Four bytes hold '%', two hex digits and the terminating null.
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      file += escaped;
    }
  }
  *path = pipeFolder() + "/" + file;
  // The path and its terminating null must both fit in sun_path, hence the strict comparison.
  return path->size() < sizeof(sockaddr_un::sun_path) ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

// The address is zeroed first, so the path copied without its terminator still ends in a null.
// Paths that would fill sun_path entirely are refused.
bool fillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  path.copy(address->sun_path, path.size());
  return true;
}

// SO_PEERCRED gives the peer's uid as it was at connect or listen time. Both the server's accept
// and the client's open check it.
bool peerIsThisUser(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials &&
         credentials.uid == geteuid();
}

// The listening socket of one pipe name, shared by the name's instances in this process. Holding
// the lock file is owning the name: a crashed server's lock goes with it, so its socket file is
// stale and replaced.
class PipeListener {
 public:
  // Takes ownership of both descriptors, which the destructor closes.
  PipeListener(std::string path, int lockDescriptor, int listenDescriptor, DWORD maxInstances)
      : path_(std::move(path)), lock_(lockDescriptor), listen_(listenDescriptor), maxInstances_(maxInstances) {}
  // The socket file is removed while the lock is still held. A process that takes the lock next
  // unlinks and rebinds the path, so releasing the lock first could let this removal delete that
  // process's new socket.
  ~PipeListener() {
    // Clients still waiting to be taken see the end and report the pipe busy.
    unlink(path_.c_str());
    close(listen_);
    close(lock_);
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  int descriptor() const { return listen_; }
  DWORD maxInstances() const { return maxInstances_; }
  // Counts the server PipeEnds sharing this listener. CreateNamedPipeA refuses a new instance at
  // maxInstances, and the count reaching zero removes the listener from the registry.
  int instances = 0;  // guarded by the registry's mutex

 private:
  const std::string path_;
  const int lock_;
  const int listen_;
  const DWORD maxInstances_;
};

// Order matters: the folder check, then the lock file (O_NOFOLLOW refuses a symlink), then a
// non-blocking exclusive flock. A lock held elsewhere means another process serves the name, which
// gives ERROR_PIPE_BUSY.
DWORD openListener(const std::string& path, DWORD maxInstances, std::shared_ptr<PipeListener>* listener) {
  if (!preparePrivateFolder(path.substr(0, path.rfind('/')))) return ERROR_ACCESS_DENIED;
  const int lockDescriptor = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockDescriptor < 0) return ERROR_ACCESS_DENIED;
  if (flock(lockDescriptor, LOCK_EX | LOCK_NB) != 0) {
    close(lockDescriptor);
    return ERROR_PIPE_BUSY;
  }
  // Only the lock's holder removes a leftover socket file, so a file still served by a live
  // process is left alone.
  unlink(path.c_str());
  sockaddr_un address;
  // Non-blocking, so accept4 in connect returns at once when another instance took the queued
  // client first.
  const int listenDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenDescriptor < 0 || !fillAddress(path, &address) ||
      bind(listenDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenDescriptor, static_cast<int>(maxInstances)) != 0) {
    if (listenDescriptor >= 0) close(listenDescriptor);
    close(lockDescriptor);
    return ERROR_ACCESS_DENIED;
  }
  *listener = std::make_shared<PipeListener>(path, lockDescriptor, listenDescriptor, maxInstances);
  return ERROR_SUCCESS;
}

// The listeners of this process by socket path, with their instance counts.
struct ListenerRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PipeListener>> byPath;
};

ListenerRegistry& listeners() {
  static ListenerRegistry* const instance = new ListenerRegistry;  // pipe threads may outlive main
  return *instance;
}

// Waits until `descriptor` is ready for `events`, or the call is cancelled or the handle closed
// (`wakeDescriptor` readable). ERROR_SUCCESS or ERROR_OPERATION_ABORTED. `timeoutMs` -1: no limit;
// on time-out ERROR_SEM_TIMEOUT.
DWORD waitReady(int descriptor, short events, int wakeDescriptor, int timeoutMs = -1) {
  // Polls the target descriptor, the end's wake eventfd and, when the call has one, its cancel
  // descriptor.
  CancellableCall call;
  pollfd request[3] = {{descriptor, events, 0}, {wakeDescriptor, POLLIN, 0}, {call.cancelDescriptor(), POLLIN, 0}};
  const nfds_t count = call.cancelDescriptor() >= 0 ? 3 : 2;
  int ready;
  do {
    ready = poll(request, count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ERROR_SEM_TIMEOUT;
  // A wake or cancel event counts as aborted even when the target is ready too. A poll failure
  // other than EINTR is also reported as aborted.
  if (ready < 0 || request[1].revents != 0 || (count == 3 && request[2].revents != 0)) return ERROR_OPERATION_ABORTED;
  return ERROR_SUCCESS;
}

// One end of a pipe: a server instance (with its listener) or a client.
class PipeEnd : public LocalObject {
 public:
  // If eventfd fails, wake_ is left at -1, which valid() reports, and the creating functions then
  // fail with ERROR_NOT_ENOUGH_MEMORY. A new server instance starts with connection -1.
  PipeEnd(std::shared_ptr<PipeListener> listener, int connection)
      : listener_(std::move(listener)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), connection_(connection) {}
  // Erasing the registry entry drops only the registry's reference. The PipeListener itself is
  // destroyed when listener_ is released after this body, and it then unlinks the socket.
  ~PipeEnd() override {
    if (connection_ >= 0) close(connection_);
    if (wake_ >= 0) close(wake_);
    if (listener_ == nullptr) return;
    ListenerRegistry& registry = listeners();
    std::lock_guard lock(registry.mutex);
    if (--listener_->instances == 0) {
      for (auto it = registry.byPath.begin(); it != registry.byPath.end(); ++it) {
        if (it->second == listener_) {
          registry.byPath.erase(it);
          break;
        }
      }
    }
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // The eventfd counter is never read back, so it stays readable: every current and later wait on
  // this end returns ERROR_OPERATION_ABORTED. The descriptors themselves close only in the
  // destructor.
  void closeHandle() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

  bool valid() const { return wake_ >= 0; }
  bool server() const { return listener_ != nullptr; }

  BOOL connect() {
    {
      std::lock_guard lock(mutex_);
      // A live connection gives ERROR_PIPE_CONNECTED. One whose client hung up gives ERROR_NO_DATA
      // until DisconnectNamedPipe clears it.
      if (connection_ >= 0) return failWith(otherEndLeft(connection_) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    }
    // A zero-timeout poll taken before waiting records whether a client was already queued. This
    // chooses between TRUE and ERROR_PIPE_CONNECTED at the end, though the connection is stored
    // either way.
    pollfd waiting{listener_->descriptor(), POLLIN, 0};
    const bool clientWasWaiting = poll(&waiting, 1, 0) == 1;
    for (;;) {
      if (DWORD error = waitReady(listener_->descriptor(), POLLIN, wake_); error != ERROR_SUCCESS) return failWith(error);
      const int connection = accept4(listener_->descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails with EAGAIN when another instance took the client between the poll and the
      // accept.
      if (connection < 0) continue;  // another instance took it
      // A client that gave up waiting has closed its end: the welcome fails and we wait on.
      if (!peerIsThisUser(connection) || send(connection, &kAccepted, 1, MSG_NOSIGNAL) != 1) {
        close(connection);
        continue;
      }
      std::lock_guard lock(mutex_);
      connection_ = connection;
      break;
    }
    return clientWasWaiting ? failWith(ERROR_PIPE_CONNECTED) : 1;
  }

  // shutdown ends the connection for the client and wakes any of this end's calls polling it.
  // close alone does not reliably wake those.
  void disconnect() {
    std::lock_guard lock(mutex_);
    if (connection_ < 0) return;
    shutdown(connection_, SHUT_RDWR);
    close(connection_);
    connection_ = -1;
  }

  // The connection is copied under the mutex and then used without it, so a read blocked here does
  // not stop disconnect from taking the lock.
  BOOL read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    const int connection = currentConnection();
    if (connection < 0) return failWith(ERROR_PIPE_LISTENING);
    // A zero-byte read succeeds at once without waiting for data.
    if (size == 0) return 1;
    for (;;) {
      if (DWORD error = waitReady(connection, POLLIN, wake_); error != ERROR_SUCCESS) return failWith(error);
      // MSG_DONTWAIT: a readiness report can be stale, and EAGAIN loops back to wait again.
      const ssize_t got = recv(connection, buffer, size, MSG_DONTWAIT);
      if (got > 0) {
        *done = static_cast<DWORD>(got);
        return 1;
      }
      // recv returning 0 is the peer's orderly end, reported as ERROR_BROKEN_PIPE. Other errors
      // other than EAGAIN and EINTR are reported the same way.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return failWith(ERROR_BROKEN_PIPE);
    }
  }

  // Partial sends advance *done, so on failure it tells how many bytes went. A zero size skips the
  // loop and succeeds.
  BOOL write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    const int connection = currentConnection();
    if (connection < 0) return failWith(ERROR_PIPE_LISTENING);
    const auto* bytes = static_cast<const char*>(buffer);
    while (*done < size) {
      if (DWORD error = waitReady(connection, POLLOUT, wake_); error != ERROR_SUCCESS) return failWith(error);
      const ssize_t sent = send(connection, bytes + *done, size - *done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        *done += static_cast<DWORD>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        return failWith(ERROR_NO_DATA);
      }
    }
    return 1;
  }

 private:
  // POLLRDHUP reports that the peer shut down its writing side. The zero timeout makes this a
  // check, not a wait.
  static bool otherEndLeft(int connection) {
    pollfd request{connection, POLLRDHUP, 0};
    return poll(&request, 1, 0) == 1 && (request.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  int currentConnection() {
    std::lock_guard lock(mutex_);
    return connection_;
  }

  const std::shared_ptr<PipeListener> listener_;  // null for a client
  // Becomes readable through closeHandle and is never drained.
  const int wake_;                                // readable once the handle is closed
  std::mutex mutex_;
  int connection_;
};

}  // namespace

// Stops at the first mismatch, so a string shorter than the prefix fails on its null byte.
// "\\.\PIPE\x" is accepted.
bool isPipeName(LPCSTR fileName) {
  if (fileName == nullptr) return false;
  for (size_t i = 0; i < kPipePrefixLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(fileName[i])) != kPipePrefix[i]) return false;
  }
  return true;
}

void setNamedPipeFolder(const std::string& folder) {
  std::lock_guard lock(folderMutex);
  chosenFolder = folder;
}

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES) {
  std::string path;
  if (DWORD error = socketPathOf(name, &path); error != ERROR_SUCCESS) return failOpen(error);
  // The access must be 1, 2 or 3 with no other openMode bits set. pipeMode must be exactly byte
  // type, byte read mode and blocking, all of which are zero.
  const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || (openMode & ~PIPE_ACCESS_DUPLEX) != 0 || pipeMode != (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT) ||
      maxInstances < 1 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    return failOpen(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<PipeListener> listener;
  {
    ListenerRegistry& registry = listeners();
    std::lock_guard lock(registry.mutex);
    auto found = registry.byPath.find(path);
    if (found != registry.byPath.end()) {
      // The first creator's maxInstances governs the name. A later caller's count is not used.
      if (found->second->instances >= static_cast<int>(found->second->maxInstances())) return failOpen(ERROR_PIPE_BUSY);
      listener = found->second;
    } else {
      if (DWORD error = openListener(path, maxInstances, &listener); error != ERROR_SUCCESS) return failOpen(error);
      registry.byPath.emplace(path, listener);
    }
    // Counted before the PipeEnd exists; if the end turns out invalid, its destructor takes the
    // count back.
    ++listener->instances;
  }
  auto end = std::make_shared<PipeEnd>(std::move(listener), -1);
  if (!end->valid()) return failOpen(ERROR_NOT_ENOUGH_MEMORY);
  return insertLocalObject(std::move(end));
}

HANDLE openNamedPipeClient(LPCSTR name) {
  std::string path;
  if (DWORD error = socketPathOf(name, &path); error != ERROR_SUCCESS) return failOpen(error);
  sockaddr_un address;
  if (!fillAddress(path, &address)) return failOpen(ERROR_FILENAME_EXCED_RANGE);
  // Non-blocking, so a full backlog makes connect fail with EAGAIN, reported as ERROR_PIPE_BUSY,
  // instead of blocking.
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connection < 0) return failOpen(ERROR_TOO_MANY_OPEN_FILES);
  // Made before connecting, so each failure path below closes the socket through the end's
  // destructor.
  auto end = std::make_shared<PipeEnd>(nullptr, connection);
  if (!end->valid()) return failOpen(ERROR_NOT_ENOUGH_MEMORY);
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Any other connect error, such as a missing file or a stale file with no listener, is
    // reported as ERROR_FILE_NOT_FOUND.
    return failOpen(errno == EAGAIN ? ERROR_PIPE_BUSY : errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }
  if (!peerIsThisUser(connection)) return failOpen(ERROR_ACCESS_DENIED);
  // No handle exists yet to be closed (poll skips the -1); a cancel still ends the wait.
  const DWORD waited = waitReady(connection, POLLIN, -1, static_cast<int>(kPipeAcceptWaitMs));
  char accepted = 0;
  if (waited == ERROR_OPERATION_ABORTED) return failOpen(ERROR_OPERATION_ABORTED);
  // A time-out, an end of stream or a byte other than kAccepted all mean no instance took the
  // connection.
  if (waited != ERROR_SUCCESS || recv(connection, &accepted, 1, MSG_DONTWAIT) != 1 || accepted != kAccepted) {
    return failOpen(ERROR_PIPE_BUSY);
  }
  return insertLocalObject(std::move(end));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  std::shared_ptr<PipeEnd> end = findLocalObjectOf<PipeEnd>(pipe);
  // Client ends are refused here, as are handles that do not resolve to a PipeEnd.
  if (end == nullptr || !end->server()) return failWith(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return failWith(ERROR_INVALID_PARAMETER);
  return end->connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  std::shared_ptr<PipeEnd> end = findLocalObjectOf<PipeEnd>(pipe);
  if (end == nullptr || !end->server()) return failWith(ERROR_INVALID_HANDLE);
  end->disconnect();
  return 1;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  std::shared_ptr<PipeEnd> end = findLocalObjectOf<PipeEnd>(file);
  if (end == nullptr) return failWith(ERROR_INVALID_HANDLE);
  // bytesRead is required because the read always writes it.
  if (bytesRead == nullptr || overlapped != nullptr) return failWith(ERROR_INVALID_PARAMETER);
  return end->read(buffer, bytesToRead, bytesRead);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  std::shared_ptr<PipeEnd> end = findLocalObjectOf<PipeEnd>(file);
  if (end == nullptr) return failWith(ERROR_INVALID_HANDLE);
  if (bytesWritten == nullptr || overlapped != nullptr) return failWith(ERROR_INVALID_PARAMETER);
  return end->write(buffer, bytesToWrite, bytesWritten);
}
