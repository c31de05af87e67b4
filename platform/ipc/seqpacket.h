#pragma once
// Packets on a Unix-domain SOCK_SEQPACKET socket, with at most one descriptor attached, for
// both ends of the kernel socket. Every descriptor these functions make is close-on-exec, and
// sending never raises SIGPIPE.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/wire_protocol.h"

// Sends one packet gathered from `parts` with up to kMaxPacketDescriptors `descriptors` attached
// (SCM_RIGHTS). `flags` adds to sendmsg's (MSG_DONTWAIT). Returns 0 or the errno.
constexpr size_t kMaxPacketDescriptors = 4;
int sendPacket(int socket, const struct iovec* parts, size_t partCount, const int* descriptors, size_t descriptorCount,
               int flags = 0);

// Receives one packet of at most `capacity` bytes into `buffer`: its size (0 at the end of the
// connection), or -1 with errno set. Up to `maxDescriptors` descriptors that came with it land in
// `descriptors` (close-on-exec, the caller's; *descriptorCount says how many); any beyond are
// closed. *truncated says the packet was longer than `capacity`.
ssize_t receivePacket(int socket, void* buffer, size_t capacity, int* descriptors, size_t maxDescriptors,
                      size_t* descriptorCount, bool* truncated);

// Sends one message: header, body and payload in one packet, and `descriptor` (-1: none) with
// SCM_RIGHTS. The payload may be any memory of this process: a range that is not readable fails
// with EFAULT and sends nothing. `flags` adds to sendmsg's (MSG_DONTWAIT). Returns 0 or the errno.
int sendMessage(int socket, wire::Operation operation, uint32_t id, const void* body, size_t bodyBytes,
                const void* payload, size_t payloadBytes, int descriptor = -1, int flags = 0);

template <typename Body>
int sendMessage(int socket, wire::Operation operation, uint32_t id, const Body& body, const void* payload = nullptr,
                size_t payloadBytes = 0, int descriptor = -1) {
  return sendMessage(socket, operation, id, &body, sizeof body, payload, payloadBytes, descriptor);
}

// One received packet. The buffer is reused by the next receive on the same object.
class PacketReceiver {
 public:
  PacketReceiver() : buffer_(wire::kMaxMessageBytes) {}
  ~PacketReceiver() { dropDescriptor(); }
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;

  // Blocks for the next packet. False at the end of the connection (the peer closed it, it was
  // shut down, or it failed). A descriptor that came with the packet is in descriptor() and
  // belongs to the caller; descriptors beyond the first are closed here.
  bool receive(int socket);
  // Checks the packet as one sent by `from`; see wire::parseMessage.
  wire::Verdict parse(wire::Sender from, wire::Message* message) const;

  int takeDescriptor() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  // Closes a descriptor that came with the packet and was not taken.
  void dropDescriptor();

 private:
  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
  bool truncated_ = false;
  int descriptor_ = -1;
};

// Waits until a packet (or the end of the connection) can be received from `socket`, or until
// it has room for one more packet to be sent; false when `deadline` passed first.
bool awaitPacket(int socket, std::chrono::steady_clock::time_point deadline);
bool awaitRoom(int socket, std::chrono::steady_clock::time_point deadline);

// A new SOCK_SEQPACKET socket connected to `path`; -1 with errno set on failure.
int connectSeqPacket(const std::string& path);
// A new listening SOCK_SEQPACKET socket bound at `path`, readable and writable by its owner only;
// -1 with errno set on failure (ENAMETOOLONG when the path does not fit an address).
int listenSeqPacket(const std::string& path);
// The user id of the peer when it connected; false when it cannot be read.
bool peerCredentials(int socket, uid_t* uid, pid_t* pid);
