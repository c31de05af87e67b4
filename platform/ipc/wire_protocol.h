#pragma once
// The messages between a user process (SocketTransport) and the kernel daemon
// (KernelSocketServer) on a Unix-domain SOCK_SEQPACKET socket. One message is one packet: a
// fixed Header, the fixed body of its operation, then `payloadLength` bytes of payload. Both ends
// run on one machine, so fields are in host order; the layouts are pinned below.
//
// A request connection carries, from the client, a Hello and then requests; each request is
// answered by exactly one Answer with the request's id. While a request runs, the kernel may
// call back into the client (read or write its memory, resolve a handle, map or unmap shared
// pages) with callbacks numbered by the server; the client answers each with a CallbackAnswer
// of the same id before the request's Answer arrives. A process has one service connection as
// well: it carries the callbacks the kernel makes outside the process's own requests (an unmap
// when a device goes) and the device broadcasts the process subscribed to.
//
// parseMessage checks everything that can be checked without state: sizes, the operation and the
// direction, reserved fields, and the fields that bound a length. The receiver checks the rest
// (ids, descriptors, the state of its connection).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/guiddef.h"

namespace wire {

constexpr uint32_t kProtocolVersion = 1;
// The largest payload of any message: buffered control requests, memory copies and interface
// lists are bounded by it (larger memory copies travel as several callbacks).
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxPathBytes = 1024;

enum class Operation : uint32_t {
  // From the client.
  Hello = 1,           // HelloBody; the first message of every connection
  OpenInterface = 2,   // no body; payload: the symbolic link
  DeviceControl = 3,   // DeviceControlBody; payload: the input bytes
  CloseFile = 4,       // CloseFileBody
  ListInterfaces = 5,  // ListInterfacesBody
  SetBroadcasts = 6,   // SetBroadcastsBody
  CallbackAnswer = 7,  // AnswerBody; payload: the bytes read; ResolveHandle: the descriptor attached
  // From the server.
  Answer = 16,         // AnswerBody; payload: output bytes, the hello's token, or the interface list
  ReadMemory = 17,     // MemoryBody
  WriteMemory = 18,    // MemoryBody; payload: the bytes to write
  ResolveHandle = 19,  // ResolveHandleBody
  MapPages = 20,       // MemoryBody (address: the offset in the file); the shared pages' memory file attached
  UnmapPages = 21,     // MemoryBody
  Broadcast = 22,      // BroadcastBody; payload: the symbolic link
};

struct Header {
  uint32_t operation;
  uint32_t id;  // requests: the client's id; callbacks: the server's id; answers echo it
  uint32_t payloadLength;
  uint32_t reserved;  // 0
};
static_assert(sizeof(Header) == 16);

enum class Role : uint32_t {
  NewProcess = 1,  // starts a process; the answer's payload is the process's token
  JoinProcess = 2,  // another request connection of the process named by the token
  Service = 3,      // the service connection of the process named by the token (one)
};

constexpr size_t kTokenBytes = 16;

struct HelloBody {
  uint32_t version;
  uint32_t role;
  uint8_t token[kTokenBytes];  // zero for NewProcess
};
static_assert(sizeof(HelloBody) == 24);

struct DeviceControlBody {
  uint64_t file;
  uint32_t ioControlCode;
  uint32_t outputLength;  // at most kMaxPayload
};
static_assert(sizeof(DeviceControlBody) == 16);

struct CloseFileBody {
  uint64_t file;
};
static_assert(sizeof(CloseFileBody) == 8);

struct ListInterfacesBody {
  GUID interfaceClass;
};
static_assert(sizeof(ListInterfacesBody) == 16);

struct SetBroadcastsBody {
  uint32_t enable;  // 0 or 1
  uint32_t reserved;
};
static_assert(sizeof(SetBroadcastsBody) == 8);

// Answer: `value` is the file id (open), the bytes returned (control), the process id (hello),
// the last broadcast's number (SetBroadcasts).
// CallbackAnswer: `value` is the mapped address (map), the object kind (resolve, with `detail`
// 1 for a manual-reset event).
struct AnswerBody {
  int32_t status;
  uint32_t detail;
  uint64_t value;
};
static_assert(sizeof(AnswerBody) == 16);

struct MemoryBody {
  uint64_t address;
  uint64_t bytes;  // reads and writes: 1 .. kMaxPayload; writes carry exactly this payload
};
static_assert(sizeof(MemoryBody) == 16);

struct ResolveHandleBody {
  uint64_t handle;
};
static_assert(sizeof(ResolveHandleBody) == 8);

// Broadcasts are numbered in the order the kernel made them; the answer to SetBroadcasts carries
// the number of the last one made before it (in `value`), so a subscriber can tell which ones
// it is owed.
struct BroadcastBody {
  uint32_t kind;  // DeviceBroadcastKind
  uint32_t reserved;
  uint64_t sequence;
  GUID interfaceClass;
};
static_assert(sizeof(BroadcastBody) == 32);

enum class Sender { Client, Server };

// The largest message either side sends.
constexpr size_t kMaxMessageBytes = sizeof(Header) + 32 + kMaxPayload;

struct Message {
  Header header;
  const uint8_t* body;
  size_t bodyBytes;
  const uint8_t* payload;

  Operation operation() const { return static_cast<Operation>(header.operation); }
  template <typename Body>
  Body bodyAs() const {
    Body value;
    static_assert(sizeof(Body) > 0);
    std::memcpy(&value, body, sizeof value);
    return value;
  }
};

enum class Verdict {
  Valid,
  Malformed,   // the header is readable: the receiver can answer the id with an error
  Unreadable,  // not even a header
};

// Checks `size` bytes received as one packet from `from` (`truncated`: the packet was longer
// than the buffer). On Valid and Malformed, `message->header` holds the header.
Verdict parseMessage(const uint8_t* bytes, size_t size, bool truncated, Sender from, Message* message);

// The fixed body size of `operation`.
size_t bodySize(Operation operation);

}  // namespace wire
