/*
 * Drives the daemon's socket server with clients that misbehave: clients killed, stopped or silent
 * during a kernel callback, a flood of connections, a peer of another user, and hand-built
 * malformed or random packets. RawConnection reads and writes the wire protocol directly over a
 * seqpacket socket. packet, packetWith and pathPacket build the raw header-and-body bytes it
 * sends. Most tests fork a ClientProcess, keep in step with it through Signal pipes, and end with
 * expectFileRunDown and expectServesANewClient. Those two check that the driver saw cleanup then
 * close, and that a fresh client is still served.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <random>

#include "platform/ipc/seqpacket.h"
#include "platform/ipc/tests/socket_test_support.h"

namespace {

using namespace callback_device;

// A connection that speaks the wire protocol by hand, to say what a well-behaved client never
// says.
class RawConnection {
 public:
  // Connects at construction. A failed connect leaves socket_ negative, which the EXPECT reports
  // and the destructor then skips.
  explicit RawConnection(const std::string& path) : socket_(connectSeqPacket(path)) { EXPECT_GE(socket_, 0); }
  ~RawConnection() {
    if (socket_ >= 0) close(socket_);
  }

  // Sends Hello with id 1 as a new process and reads one reply. The result is true only for an
  // Answer carrying STATUS_SUCCESS. Every other exchange on a raw connection needs this first, as
  // the "anything but a hello first" case shows.
  bool hello() {
    const wire::HelloBody hello{wire::kProtocolVersion, static_cast<uint32_t>(wire::Role::NewProcess), {}};
    sendMessage(socket_, wire::Operation::Hello, 1, hello);
    const auto answer = next();
    return answer && answer->operation() == wire::Operation::Answer && status(*answer) == STATUS_SUCCESS;
  }
  // Sends OpenInterface with id 2, no body and the path as payload. It returns the answer's value
  // as the file id, or 0 when nothing came back or the status was not success, so callers treat 0
  // as failure.
  KernelFileId open(const std::string& path) {
    sendMessage(socket_, wire::Operation::OpenInterface, 2, nullptr, 0, path.data(), path.size());
    const auto answer = next();
    return answer && status(*answer) == STATUS_SUCCESS ? answer->bodyAs<wire::AnswerBody>().value : 0;
  }
  // Writes the bytes as one packet with no framing of its own, so malformed headers reach the
  // server exactly as built. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  void sendBytes(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Sends a well-formed message through sendMessage. The payload follows the body and defaults to
  // none.
  template <typename Body>
  void send(wire::Operation operation, uint32_t id, const Body& body, const void* payload = nullptr, size_t bytes = 0) {
    EXPECT_EQ(sendMessage(socket_, operation, id, body, payload, bytes), 0);
  }

  // The next message from the server; nullopt when the connection ended or nothing came in time.
  std::optional<wire::Message> next(int timeoutMs = 10000) {
    // poll must report exactly one ready descriptor, otherwise receive is never tried. A hangup
    // also wakes poll and then receive fails, so an ended connection and silence both come back as
    // nullopt.
    pollfd waiting{socket_, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) != 1 || !receiver_.receive(socket_)) return std::nullopt;
    wire::Message message;
    // Parsed as a message from the server. Anything the parser does not call Valid is treated like
    // no message at all.
    if (receiver_.parse(wire::Sender::Server, &message) != wire::Verdict::Valid) return std::nullopt;
    return message;
  }
  // Reads the body as an AnswerBody, so the result means something only for Answer messages.
  static NTSTATUS status(const wire::Message& answer) { return answer.bodyAs<wire::AnswerBody>().status; }
  int descriptor() const { return socket_; }

 private:
  // Owned by this object and closed in the destructor when non-negative.
  int socket_;
  // Used by next to receive each packet and then parse it.
  PacketReceiver receiver_;
};

// The header's payloadLength and reserved are written as given, whatever bytes actually follow.
// This lets a header claim more or less than the packet carries. Example: packet(DeviceControl,
// 11, 10, sizeof control + 4) claims 10 payload bytes but carries only 4 after a body-sized gap.
std::vector<uint8_t> packet(uint32_t operation, uint32_t id, uint32_t payloadLength, size_t bytesAfterHeader,
                            uint32_t reserved = 0, uint8_t fill = 0) {
  const wire::Header header{operation, id, payloadLength, reserved};
  std::vector<uint8_t> bytes(sizeof header + bytesAfterHeader, fill);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// Lays out header, then the raw bytes of body, then payload. The header's payloadLength counts
// only the payload, not the body.
template <typename Body>
std::vector<uint8_t> packetWith(wire::Operation operation, uint32_t id, const Body& body, std::string_view payload = {}) {
  std::vector<uint8_t> bytes = packet(static_cast<uint32_t>(operation), id, static_cast<uint32_t>(payload.size()),
                                      sizeof body + payload.size());
  std::memcpy(bytes.data() + sizeof(wire::Header), &body, sizeof body);
  std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(wire::Header) + sizeof body);
  return bytes;
}

// OpenInterface with no body: the path is the whole payload, copied byte for byte, so an embedded
// NUL survives to the server.
std::vector<uint8_t> pathPacket(uint32_t id, std::string_view path) {
  std::vector<uint8_t> bytes =
      packet(static_cast<uint32_t>(wire::Operation::OpenInterface), id, static_cast<uint32_t>(path.size()), path.size());
  std::memcpy(bytes.data() + sizeof(wire::Header), path.data(), path.size());
  return bytes;
}

// Opens the test device and asks for the reversing copy, which makes the kernel call back to read
// 16 bytes at 0x10000; true once that callback has arrived, left unanswered for the caller.
bool AwaitReadMemoryCallback(RawConnection& raw, const std::string& link) {
  // Each step stops at its first failure, so false does not say which step failed.
  if (!raw.hello()) return false;
  const KernelFileId file = raw.open(link);
  if (file == 0) return false;
  const UserRange range{0x10000, 16};
  // The body names the file, the reversing code and an output length of 0. The range goes as
  // payload, so the kernel must fetch the bytes it names from the client.
  raw.send(wire::Operation::DeviceControl, 3, wire::DeviceControlBody{file, kReverseUserBuffer, 0}, &range,
           sizeof range);
  // The first message after the request must be the callback, not the answer. The answer can only
  // follow once the callback is answered.
  const auto callback = raw.next();
  return callback && callback->operation() == wire::Operation::ReadMemory;
}

// Adds to the server fixture the two closing checks that the fault tests share.
class SocketServerFaultTest : public SocketServerTest {
 protected:
  // Another program can still use the machine.
  void expectServesANewClient() {
    // Forks a fresh client that connects, opens the device and doubles 4 into 8 through the normal
    // transport. A non-zero exit is the code CHILD_CHECK derives from the failing line.
    ClientProcess next([&] {
      std::shared_ptr<SocketTransport> transport;
      CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
      KernelFileId file = 0;
      CHILD_CHECK(transport->openInterface(device_->path(), &file) == STATUS_SUCCESS);
      uint32_t word = 4;
      uint32_t returned = 0;
      CHILD_CHECK(transport->deviceIoControl(file, kDouble, &word, 4, &word, 4, &returned) == STATUS_SUCCESS);
      CHILD_CHECK(word == 8);
      return 0;
    });
    EXPECT_EQ(next.wait(), 0);
    // Once that client exits, its process record must go as well, bringing the count back to zero.
    EXPECT_TRUE(awaitNoProcesses());
  }

  // The driver saw the file's cleanup and close, and nothing stays mapped or open.
  void expectFileRunDown() {
    // Waits until the server has dropped every client process before reading the driver's record,
    // since rundown ends on the server's own schedule.
    EXPECT_TRUE(awaitNoProcesses());
    const std::vector<UCHAR> majors = device_->majors();
    ASSERT_GE(majors.size(), 2u);
    // Only the last two majors are compared, so whatever the file did earlier does not matter.
    // Cleanup must come before close.
    EXPECT_EQ(std::vector<UCHAR>(majors.end() - 2, majors.end()), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_FALSE(device_->blockMapped());
  }
};

// The client holds the kernel inside a ReadMemory callback and is killed with SIGKILL there. The
// pending copy must fail, the file must be run down, and the server must still serve.
TEST_F(SocketServerFaultTest, AClientKilledWhileTheKernelWaitsInACallbackIsRunDown) {
  Signal inCallback;
  const std::string path = socketPath_;
  const std::string link = device_->path();
  ClientProcess client(
      [&] {
        RawConnection raw(path);
        CHILD_CHECK(AwaitReadMemoryCallback(raw, link));
        // The test kills only after this byte arrives, so the kill lands while the callback is
        // pending.
        inCallback.raise();
        pause();  // never answers
        return 0;
      },
      {inCallback.writeEnd()});
  ASSERT_TRUE(inCallback.await());
  client.killNow();
  expectFileRunDown();
  // Exactly one copy was recorded, and it failed as a bad address would.
  EXPECT_EQ(device_->copies(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
  expectServesANewClient();
}

// A client that takes the kernel's callback and then never answers (it hangs, or was written to
// hold the kernel) is taken for gone at the deadline: the copy fails as a bad address would, its
// process is run down, and the client, still alive, finds its connection ended.
TEST_F(SocketServerFaultTest, AClientThatNeverAnswersACallbackIsRunDownAtTheDeadline) {
  Signal inCallback;
  Signal done;
  const std::string path = socketPath_;
  const std::string link = device_->path();
  ClientProcess client(
      [&] {
        RawConnection raw(path);
        CHILD_CHECK(AwaitReadMemoryCallback(raw, link));
        inCallback.raise();
        // Waits up to 20 seconds. nullopt is the server ending the connection or the wait running
        // out, while any message at all fails the child.
        CHILD_CHECK(!raw.next(20000).has_value());  // no answer: the connection ends
        done.raise();
        return 0;
      },
      {inCallback.writeEnd(), done.writeEnd()});
  ASSERT_TRUE(inCallback.await());
  // Checked while the child is still waiting, so the rundown is the server's doing and not a
  // result of the client's exit.
  expectFileRunDown();
  EXPECT_EQ(device_->copies(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
  // The client raises done only after it saw its connection end. await gives up after its default
  // 20 seconds.
  EXPECT_TRUE(done.await());
  EXPECT_EQ(client.wait(), 0);
  expectServesANewClient();
}

// The same client stopped by a signal in the middle of the callback: when it is let go again,
// its request fails and it does not hang.
TEST_F(SocketServerFaultTest, AClientStoppedInACallbackFindsItsRequestFailedWhenItResumes) {
  const std::string path = socketPath_;
  const std::string link = device_->path();
  ClientProcess client([&] {
    RawConnection raw(path);
    CHILD_CHECK(raw.hello());
    const KernelFileId file = raw.open(link);
    CHILD_CHECK(file != 0);
    const UserRange range{0x10000, 16};
    raw.send(wire::Operation::DeviceControl, 3, wire::DeviceControlBody{file, kReverseUserBuffer, 0}, &range,
             sizeof range);
    const auto callback = raw.next();
    CHILD_CHECK(callback && callback->operation() == wire::Operation::ReadMemory);
    // Keeps the callback's id so it can be answered after resuming.
    const uint32_t id = callback->header.id;
    // Stops itself. The test sees the stop through waitpid with WUNTRACED and then checks the
    // rundown while the client cannot run.
    raise(SIGSTOP);
    // Resumed long after the deadline: the answer goes nowhere and no answer comes back.
    uint8_t bytes[16] = {};
    // A well-formed answer with the matching id and 16 bytes, sent after the file was already run
    // down.
    sendMessage(raw.descriptor(), wire::Operation::CallbackAnswer, id, wire::AnswerBody{STATUS_SUCCESS, 0, 0}, bytes,
                sizeof bytes);
    CHILD_CHECK(!raw.next(20000).has_value());
    return 0;
  });
  int status = 0;
  // WUNTRACED makes waitpid return on a stop, not only on exit.
  ASSERT_EQ(waitpid(client.pid(), &status, WUNTRACED), client.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  // Rundown completes while the client is still stopped, so the server does not wait on a client
  // that cannot run.
  expectFileRunDown();
  EXPECT_EQ(device_->copies(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
  // SIGCONT lets the child send its late answer and then find its connection ended.
  kill(client.pid(), SIGCONT);
  EXPECT_EQ(client.wait(), 0);
  expectServesANewClient();
}

// Thousands of connections from one program hold at most kMaxConnectionsPerPeer threads of the
// daemon, and every one of them is given back.
TEST_F(SocketServerFaultTest, AFloodOfConnectionsIsBoundedPerPeerAndGivenBack) {
  // Counts this process's threads through /proc/self/task. The server runs in the test process, so
  // its per-connection threads show up here.
  const auto threads = [] {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
  };
  const size_t before = threads();
  Signal flooded;
  Signal finish;
  const std::string path = socketPath_;
  ClientProcess flood(
      [&] {
        std::vector<int> sockets;
        // A failed connect is skipped rather than failing the child, so the flood goes on past any
        // refusals.
        for (int i = 0; i < 3000; ++i) {
          const int socket = connectSeqPacket(path);
          if (socket >= 0) sockets.push_back(socket);
        }
        flooded.raise();
        // Holds every socket open until the test has measured the thread count.
        finish.await();
        for (int socket : sockets) close(socket);
        return 0;
      },
      {flooded.writeEnd(), finish.readEnd()});
  ASSERT_TRUE(flooded.await(std::chrono::seconds(60)));
  // With all sockets still open, the growth over the count before the flood is at most
  // kMaxConnectionsPerPeer.
  EXPECT_LE(threads(), before + KernelSocketServer::kMaxConnectionsPerPeer);
  // Another client is served while the flood still holds its sockets.
  expectServesANewClient();
  finish.raise();
  EXPECT_EQ(flood.wait(), 0);
  bool givenBack = false;
  // Polls up to 2000 times with 5 ms sleeps, about 10 seconds, for the count to fall back to its
  // level before the flood.
  for (int tries = 0; tries < 2000 && !givenBack; ++tries) {
    givenBack = threads() <= before;
    if (!givenBack) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(givenBack) << threads() << " threads, " << before << " before the flood";
}

TEST_F(SocketServerFaultTest, AClientKilledWhileItsRequestIsInTheDriverIsRunDown) {
  ClientProcess client([&] {
    std::shared_ptr<SocketTransport> transport;
    CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
    KernelFileId file = 0;
    CHILD_CHECK(transport->openInterface(device_->path(), &file) == STATUS_SUCCESS);
    uint32_t word = 1;
    uint64_t address = 0;
    uint32_t returned = 0;
    // Maps the block first, so rundown must also unmap it, which expectFileRunDown checks.
    CHILD_CHECK(transport->deviceIoControl(file, kMapBlock, &word, 4, &address, 8, &returned) == STATUS_SUCCESS);
    uint8_t buffer[16];
    // A real buffer in the child's stack. The driver holds the request and then writes through it.
    const UserRange range{reinterpret_cast<uint64_t>(buffer), sizeof buffer};
    // Blocks in the driver until the test releases it. The child is killed before this returns, so
    // the 1 is never returned.
    transport->deviceIoControl(file, kHoldThenWrite, &range, sizeof range, nullptr, 0, &returned);
    return 1;  // killed before the answer
  });
  // Waits until the driver holds the request, so the kill lands while the request is inside the
  // driver.
  device_->awaitHeld();
  client.killNow();
  // Released after the kill. The driver's write to the dead client's buffer then fails, which is
  // the single STATUS_ACCESS_VIOLATION copy checked below.
  device_->releaseHeld();
  expectFileRunDown();
  EXPECT_EQ(device_->copies(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
  expectServesANewClient();
}

TEST_F(SocketServerFaultTest, AClientKilledBetweenRequestsIsRunDown) {
  Signal ready;
  ClientProcess client(
      [&] {
        std::shared_ptr<SocketTransport> transport;
        CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
        KernelFileId file = 0;
        CHILD_CHECK(transport->openInterface(device_->path(), &file) == STATUS_SUCCESS);
        uint32_t word = 1;
        uint64_t address = 0;
        uint32_t returned = 0;
        CHILD_CHECK(transport->deviceIoControl(file, kMapBlock, &word, 4, &address, 8, &returned) == STATUS_SUCCESS);
        ready.raise();
        pause();
        return 0;
      },
      {ready.writeEnd()});
  ASSERT_TRUE(ready.await());
  // Confirms the mapping exists before the kill, so a false blockMapped afterwards shows that
  // rundown unmapped it.
  EXPECT_TRUE(device_->blockMapped());
  client.killNow();
  expectFileRunDown();
  expectServesANewClient();
}

TEST_F(SocketServerFaultTest, APeerOfAnotherUserIsRefusedEvenWhenTheSocketLetsItIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // 0711 lets other users pass through the folder and 0666 lets them connect. Refusal must
  // therefore come from the server's own check of the peer.
  ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socketPath_.c_str(), 0666), 0);
  ClientProcess stranger([&] {
    // Drops the group before the user, since after setuid the process could no longer change its
    // group.
    CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
    std::shared_ptr<SocketTransport> transport;
    CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_ACCESS_DENIED);
    return 0;
  });
  EXPECT_EQ(stranger.wait(), 0);
  // The refused peer left no process record behind.
  EXPECT_EQ(server_->processes(), 0u);
  expectServesANewClient();
}

// Each row is a message no client should send; the server answers its id with an error and the
// connection stays usable.
TEST_F(SocketServerFaultTest, MalformedRequestsGetAnErrorAnswer) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    NTSTATUS expected;
  };
  // File 1 was never opened on this connection, which the last row relies on.
  const wire::DeviceControlBody control{1, kDouble, 4};
  // Ids 10 to 20 differ, so each answer can be matched to its row. A second hello expects
  // STATUS_INVALID_DEVICE_REQUEST and the unopened file STATUS_INVALID_HANDLE. Every other row is
  // a shape error and expects STATUS_INVALID_PARAMETER.
  const std::vector<Row> rows = {
      {"body too short", packet(static_cast<uint32_t>(wire::Operation::DeviceControl), 10, 0, 8),
       STATUS_INVALID_PARAMETER},
      {"payload shorter than its length",
       packet(static_cast<uint32_t>(wire::Operation::DeviceControl), 11, 10, sizeof control + 4),
       STATUS_INVALID_PARAMETER},
      {"unknown operation", packet(99, 12, 0, 8), STATUS_INVALID_PARAMETER},
      {"an operation of the server", packet(static_cast<uint32_t>(wire::Operation::Answer), 13, 0, 16),
       STATUS_INVALID_PARAMETER},
      {"reserved field set", packet(static_cast<uint32_t>(wire::Operation::CloseFile), 14, 0, 8, 1),
       STATUS_INVALID_PARAMETER},
      {"path with a NUL", pathPacket(15, std::string_view("a\0b", 3)), STATUS_INVALID_PARAMETER},
      {"output larger than a message",
       packetWith(wire::Operation::DeviceControl, 16, wire::DeviceControlBody{1, kDouble, wire::kMaxPayload + 1}),
       STATUS_INVALID_PARAMETER},
      {"packet larger than any message",
       packet(static_cast<uint32_t>(wire::Operation::DeviceControl), 17, 0, wire::kMaxMessageBytes + 100),
       STATUS_INVALID_PARAMETER},
      {"broadcast switch neither on nor off", packetWith(wire::Operation::SetBroadcasts, 18, wire::SetBroadcastsBody{2, 0}),
       STATUS_INVALID_PARAMETER},
      {"a second hello",
       packetWith(wire::Operation::Hello, 19,
                  wire::HelloBody{wire::kProtocolVersion, static_cast<uint32_t>(wire::Role::NewProcess), {}}),
       STATUS_INVALID_DEVICE_REQUEST},
      {"a file never opened", packetWith(wire::Operation::DeviceControl, 20, control, std::string_view("abcd")),
       STATUS_INVALID_HANDLE},
  };
  // One connection serves every row in order. If any row ended it, the next read would fail the
  // ASSERT.
  RawConnection raw(socketPath_);
  ASSERT_TRUE(raw.hello());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    raw.sendBytes(row.bytes);
    const auto answer = raw.next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->operation(), wire::Operation::Answer);
    uint32_t id;
    // The id is the header's second uint32, read from the raw bytes at offset 4 because the row
    // holds only bytes.
    std::memcpy(&id, row.bytes.data() + 4, sizeof id);
    EXPECT_EQ(answer->header.id, id);
    EXPECT_EQ(RawConnection::status(*answer), row.expected);
  }
  // After all the bad rows, a valid request still succeeds on the same connection.
  raw.send(wire::Operation::ListInterfaces, 30, wire::ListInterfacesBody{kClass});
  const auto list = raw.next();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(RawConnection::status(*list), STATUS_SUCCESS);
  // The list holds the one device path followed by a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list->payload), list->header.payloadLength),
            device_->path() + '\0');
}

TEST_F(SocketServerFaultTest, WhatCannotBeAnsweredEndsTheConnection) {
  {
    SCOPED_TRACE("fewer bytes than a header");
    RawConnection raw(socketPath_);
    ASSERT_TRUE(raw.hello());
    // Three bytes cannot hold a header, so there is no id to answer and the server hangs up.
    raw.sendBytes({1, 2, 3});
    EXPECT_FALSE(raw.next().has_value());
  }
  {
    SCOPED_TRACE("a callback answer nobody asked for");
    RawConnection raw(socketPath_);
    ASSERT_TRUE(raw.hello());
    // A callback answer while no callback is outstanding.
    raw.send(wire::Operation::CallbackAnswer, 5, wire::AnswerBody{STATUS_SUCCESS, 0, 0});
    EXPECT_FALSE(raw.next().has_value());
  }
  {
    SCOPED_TRACE("anything but a hello first");
    RawConnection raw(socketPath_);
    // With no hello first, the server closes without answering.
    raw.send(wire::Operation::ListInterfaces, 1, wire::ListInterfacesBody{kClass});
    EXPECT_FALSE(raw.next().has_value());
  }
  {
    SCOPED_TRACE("a callback answered with another id: the callback fails in the kernel");
    RawConnection raw(socketPath_);
    ASSERT_TRUE(raw.hello());
    const KernelFileId file = raw.open(device_->path());
    ASSERT_NE(file, 0u);
    const UserRange range{0x10000, 16};
    raw.send(wire::Operation::DeviceControl, 3, wire::DeviceControlBody{file, kReverseUserBuffer, 0}, &range,
             sizeof range);
    const auto callback = raw.next();
    ASSERT_TRUE(callback.has_value());
    ASSERT_EQ(callback->operation(), wire::Operation::ReadMemory);
    // Answers with an id off by one. The server ends the connection and the kernel's read fails.
    raw.send(wire::Operation::CallbackAnswer, callback->header.id + 1, wire::AnswerBody{STATUS_SUCCESS, 0, 0});
    EXPECT_FALSE(raw.next().has_value());
  }
  // Only the last block opened a file, so the rundown and the single failed copy come from it.
  expectFileRunDown();
  EXPECT_EQ(device_->copies(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
  expectServesANewClient();
}

// Random packets from a seeded generator, some shaped like real messages: the server answers
// or hangs up, and keeps serving.
TEST_F(SocketServerFaultTest, RandomBytesNeverHurtTheServer) {
  // A fixed seed makes every run send the same bytes.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 300);
  std::uniform_int_distribution<uint32_t> operation(1, 24);
  for (int connection = 0; connection < 40; ++connection) {
    RawConnection raw(socketPath_);
    // Half the connections say hello first, so both the hello-first rule and the checks behind it
    // are reached.
    if (connection % 2 == 0) {
      ASSERT_TRUE(raw.hello());
    }
    for (int message = 0; message < 8; ++message) {
      std::vector<uint8_t> bytes(length(random));
      for (uint8_t& value : bytes) value = static_cast<uint8_t>(byte(random));
      // Only even-numbered messages at least a header long get a real header. Odd ones stay fully
      // random.
      if (bytes.size() >= sizeof(wire::Header) && message % 2 == 0) {
        // A plausible header, so that the checks behind it are reached.
        const wire::Header header{operation(random), static_cast<uint32_t>(message),
                                  static_cast<uint32_t>(bytes.size() - sizeof(wire::Header)) % 40, 0};
        // The claimed payloadLength is the count after the header modulo 40. For example, 100
        // bytes after the header claim 20, which seldom matches what follows.
        std::memcpy(bytes.data(), &header, sizeof header);
      }
      ::send(raw.descriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  // No replies are read. Each RawConnection closed at the end of its loop pass, so every process
  // must be run down and the server must still serve.
  EXPECT_TRUE(awaitNoProcesses());
  expectServesANewClient();
}

}  // namespace
