/*
 * Validates one received packet against a per-operation table. ruleFor maps each operation to the
 * side allowed to send it, its fixed body size and its payload ceiling. parseMessage applies the
 * stateless size and direction checks from that rule, then fieldsValid checks values inside the
 * body. The header is copied out first, so the caller can read the id even when the verdict is
 * Malformed. Body and payload stay pointers into the caller's buffer. bodySize reuses the same
 * table and answers 0 both for an unknown operation and for OpenInterface.
 */
#include "platform/ipc/wire_protocol.h"

namespace wire {

namespace {

// One operation's rule: the side that may send it, its fixed body size in bytes, and the largest
// payload it may carry (0: none).
struct OperationRule {
  Sender from;
  size_t body;
  size_t maxPayload;
};

// Fills `rule` and returns true for a listed operation; any other value falls out of the switch
// and returns false, which parseMessage reports as Malformed.
bool ruleFor(uint32_t operation, OperationRule* rule) {
  switch (static_cast<Operation>(operation)) {
    case Operation::Hello: *rule = {Sender::Client, sizeof(HelloBody), 0}; return true;
    // No fixed body: everything after the header is the symbolic link, up to kMaxPathBytes.
    case Operation::OpenInterface: *rule = {Sender::Client, 0, kMaxPathBytes}; return true;
    case Operation::DeviceControl: *rule = {Sender::Client, sizeof(DeviceControlBody), kMaxPayload}; return true;
    case Operation::CloseFile: *rule = {Sender::Client, sizeof(CloseFileBody), 0}; return true;
    case Operation::ListInterfaces: *rule = {Sender::Client, sizeof(ListInterfacesBody), 0}; return true;
    case Operation::SetBroadcasts: *rule = {Sender::Client, sizeof(SetBroadcastsBody), 0}; return true;
    case Operation::CallbackAnswer: *rule = {Sender::Client, sizeof(AnswerBody), kMaxPayload}; return true;
    case Operation::Answer: *rule = {Sender::Server, sizeof(AnswerBody), kMaxPayload}; return true;
    case Operation::ReadMemory: *rule = {Sender::Server, sizeof(MemoryBody), 0}; return true;
    case Operation::WriteMemory: *rule = {Sender::Server, sizeof(MemoryBody), kMaxPayload}; return true;
    case Operation::ResolveHandle: *rule = {Sender::Server, sizeof(ResolveHandleBody), 0}; return true;
    case Operation::MapPages: *rule = {Sender::Server, sizeof(MemoryBody), 0}; return true;
    case Operation::UnmapPages: *rule = {Sender::Server, sizeof(MemoryBody), 0}; return true;
    case Operation::Broadcast: *rule = {Sender::Server, sizeof(BroadcastBody), kMaxPathBytes}; return true;
  }
  return false;
}

// The checks that bound a length or name a choice inside the body.
bool fieldsValid(const Message& message) {
  switch (message.operation()) {
    case Operation::Hello: {
      const auto hello = message.bodyAs<HelloBody>();
      // Only roles 1 to 3 pass; the version and the token are left to the receiver.
      return hello.role >= static_cast<uint32_t>(Role::NewProcess) && hello.role <= static_cast<uint32_t>(Role::Service);
    }
    case Operation::OpenInterface:
      // A zero byte anywhere in the link is refused, so the payload carries no terminator and its
      // length alone bounds the name; an empty link passes here.
      return std::memchr(message.payload, 0, message.header.payloadLength) == nullptr;
    case Operation::DeviceControl:
      // Bounds the output the answer may have to carry to what one Answer payload can hold.
      return message.bodyAs<DeviceControlBody>().outputLength <= kMaxPayload;
    case Operation::SetBroadcasts: {
      const auto body = message.bodyAs<SetBroadcastsBody>();
      return body.enable <= 1 && body.reserved == 0;
    }
    case Operation::ReadMemory: {
      const auto body = message.bodyAs<MemoryBody>();
      return body.bytes != 0 && body.bytes <= kMaxPayload;
    }
    case Operation::WriteMemory: {
      const auto body = message.bodyAs<MemoryBody>();
      // A write must carry exactly its byte count: bytes 4096 needs payloadLength 4096, already
      // capped at kMaxPayload by the rule.
      return body.bytes != 0 && body.bytes == message.header.payloadLength;
    }
    case Operation::MapPages:
    case Operation::UnmapPages:
      return message.bodyAs<MemoryBody>().bytes != 0;
    case Operation::Broadcast: {
      const auto body = message.bodyAs<BroadcastBody>();
      return body.kind >= 1 && body.kind <= 4 && body.reserved == 0;
    }
    // CloseFile, ListInterfaces, CallbackAnswer, Answer and ResolveHandle have no body field
    // bounded here.
    default:
      return true;
  }
}

}  // namespace

size_t bodySize(Operation operation) {
  OperationRule rule{};
  return ruleFor(static_cast<uint32_t>(operation), &rule) ? rule.body : 0;
}

Verdict parseMessage(const uint8_t* bytes, size_t size, bool truncated, Sender from, Message* message) {
  // Too short for a header: nothing is copied and `message` is left as it was.
  if (size < sizeof(Header)) return Verdict::Unreadable;
  // Copied rather than cast, so the packet buffer needs no particular alignment.
  std::memcpy(&message->header, bytes, sizeof(Header));
  message->body = nullptr;
  message->bodyBytes = 0;
  message->payload = nullptr;
  const Header& header = message->header;
  OperationRule rule{};
  // A truncated packet, a nonzero reserved field, an unknown operation or the wrong direction all
  // give Malformed, with the header already filled in.
  if (truncated || header.reserved != 0 || !ruleFor(header.operation, &rule) || rule.from != from) {
    return Verdict::Malformed;
  }
  // The size must match exactly. A DeviceControl with 100 input bytes must be 16 + 16 + 100 = 132
  // bytes long. payloadLength is checked against the ceiling first, so the sum stays small.
  if (header.payloadLength > rule.maxPayload || size != sizeof(Header) + rule.body + header.payloadLength) {
    return Verdict::Malformed;
  }
  message->body = bytes + sizeof(Header);
  message->bodyBytes = rule.body;
  // With payloadLength 0 this points just past the packet's last byte.
  message->payload = message->body + rule.body;
  return fieldsValid(*message) ? Verdict::Valid : Verdict::Malformed;
}

}  // namespace wire
