/*
 * Wraps recvmsg and sendmsg on SOCK_SEQPACKET sockets so that each message is one packet, with
 * descriptors carried as SCM_RIGHTS control data. sendMessage builds a header from the operation,
 * id and payload length, and gathers header, body and payload into one packet without copying
 * them. PacketReceiver keeps one reusable buffer and at most one received descriptor, and closes
 * any descriptor nobody took. awaitPacket and awaitRoom poll against an absolute deadline, and the
 * remaining helpers connect, listen and read peer credentials for the sockets both ends use.
 */
#include "platform/ipc/seqpacket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Sized for four descriptors, the same count as kMaxPacketDescriptors that sendPacket may attach.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int) * 4);

bool addressOf(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The memset supplies the terminating NUL, so a path as long as sun_path itself fails, as does
  // an empty one.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int sendPacket(int socket, const iovec* parts, size_t partCount, const int* descriptors, size_t descriptorCount,
               int flags) {
  if (descriptorCount > kMaxPacketDescriptors) return EINVAL;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = partCount;
  // Sized for the maximum, but msg_controllen covers only what is attached, e.g.
  // CMSG_SPACE(sizeof(int)) for one descriptor.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPacketDescriptors)] = {};
  if (descriptorCount != 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptorCount);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptorCount);
    std::memcpy(CMSG_DATA(rights), descriptors, sizeof(int) * descriptorCount);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a signal; an interrupted
    // send is retried.
    if (sendmsg(socket, &message, MSG_NOSIGNAL | flags) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

ssize_t receivePacket(int socket, void* buffer, size_t capacity, int* descriptors, size_t maxDescriptors,
                      size_t* descriptorCount, bool* truncated) {
  iovec part{buffer, capacity};
  alignas(cmsghdr) char control[kControlBytes];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
    received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  *descriptorCount = 0;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the header's length: with 4-byte ints, two descriptors give
    // CMSG_LEN(8), and (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
    const size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor;
      std::memcpy(&descriptor, CMSG_DATA(rights) + i * sizeof(int), sizeof descriptor);
      if (*descriptorCount < maxDescriptors) {
        descriptors[(*descriptorCount)++] = descriptor;
      } else {
        // Descriptors beyond the caller's room are closed here, so none stays open unowned.
        close(descriptor);
      }
    }
  }
  *truncated = received > 0 && (message.msg_flags & MSG_TRUNC) != 0;
  return received;
}

int sendMessage(int socket, wire::Operation operation, uint32_t id, const void* body, size_t bodyBytes,
                const void* payload, size_t payloadBytes, int descriptor, int flags) {
  wire::Header header{static_cast<uint32_t>(operation), id, static_cast<uint32_t>(payloadBytes), 0};
  iovec parts[3] = {{&header, sizeof header}, {const_cast<void*>(body), bodyBytes},
                    {const_cast<void*>(payload), payloadBytes}};
  // The payload part is left out when empty, and the descriptor is attached only when it is
  // non-negative; the header's length field tells the parser where the payload ends.
  return sendPacket(socket, parts, payloadBytes != 0 ? 3 : 2, &descriptor, descriptor >= 0 ? 1 : 0, flags);
}

bool PacketReceiver::receive(int socket) {
  // A descriptor from the previous packet that was never taken is closed before the buffer is
  // reused.
  dropDescriptor();
  size_t count = 0;
  const ssize_t received = receivePacket(socket, buffer_.data(), buffer_.size(), &descriptor_, 1, &count, &truncated_);
  // descriptor_ must read -1 whenever no descriptor came with this packet.
  if (count == 0) descriptor_ = -1;
  // At the end of the connection or on an error, any descriptor is closed and the size is zeroed,
  // so parse() sees no bytes.
  if (received <= 0) {
    dropDescriptor();
    size_ = 0;
    return false;
  }
  size_ = static_cast<size_t>(received);
  return true;
}

wire::Verdict PacketReceiver::parse(wire::Sender from, wire::Message* message) const {
  return wire::parseMessage(buffer_.data(), size_, truncated_, from, message);
}

void PacketReceiver::dropDescriptor() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
}

namespace {

bool awaitEvent(int socket, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass and rounded up, so a deadline 0.4 ms away still
    // waits 1 ms; once the deadline has passed it is clamped to 0, which is a single non-blocking
    // check.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{socket, events, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    // A signal restarts the wait with the time that remains; a timeout or any other poll error
    // gives false.
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool awaitPacket(int socket, std::chrono::steady_clock::time_point deadline) {
  return awaitEvent(socket, POLLIN, deadline);
}

bool awaitRoom(int socket, std::chrono::steady_clock::time_point deadline) {
  return awaitEvent(socket, POLLOUT, deadline);
}

int connectSeqPacket(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, &address)) {
    // An empty path is also reported as ENAMETOOLONG.
    errno = ENAMETOOLONG;
    return -1;
  }
  const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  int result;
  do {
    result = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // errno is saved around close() so the caller sees the connect failure, not anything close()
    // set.
    const int error = errno;
    close(socket);
    errno = error;
    return -1;
  }
  return socket;
}

int listenSeqPacket(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  // chmod runs after bind and before listen, so the socket file is limited to its owner before any
  // connection is queued; a failure at any step closes the socket and keeps that step's errno.
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      chmod(path.c_str(), S_IRUSR | S_IWUSR) < 0 || listen(socket, SOMAXCONN) < 0) {
    const int error = errno;
    close(socket);
    errno = error;
    return -1;
  }
  return socket;
}

bool peerCredentials(int socket, uid_t* uid, pid_t* pid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A short read of the option counts as failure and leaves uid and pid untouched.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0 || length != sizeof credentials) {
    return false;
  }
  *uid = credentials.uid;
  *pid = credentials.pid;
  return true;
}
