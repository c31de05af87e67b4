/*
 * Tests named pipes emulated on a POSIX host, each test in a fresh folder passed to
 * setNamedPipeFolder. A server from CreateNamedPipeA waits in ConnectNamedPipe for a client opened
 * by CreateFileA under the same name, letter case ignored. Both ends then use ReadFile and
 * WriteFile as a byte stream until DisconnectNamedPipe or CloseHandle ends it, and each failure is
 * checked through GetLastError. Other tests cover instance limits, bad names and modes, a folder
 * others can enter, names held by another process or opened by another user, and ending a blocked
 * connect from another thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"
#include "platform/win32/system_time.h"
#include "platform/win32/threads.h"
#include "platform/win32/win32_errors.h"

namespace {

// Its lower-case form names the socket file, pipe.testpipe7, that the other-user test opens up.
constexpr char kPipe[] = "\\\\.\\pipe\\TestPipe7";

// Each test gets a pipes folder of its own, so tests never meet another run's pipes.
class NamedPipesTest : public ::testing::Test {
 protected:
  // mkdtemp gives a folder only this test can enter; pipes live in a subfolder of it.
  void SetUp() override {
    char pattern[] = "/tmp/pellox-pipes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setNamedPipeFolder(root_ + "/pipes");
  }
  void TearDown() override {
    // The folder setting is cleared before the tree is removed, so no later pipe call uses a
    // deleted path.
    setNamedPipeFolder({});
    std::filesystem::remove_all(root_);
  }

  // A blocking duplex byte pipe with 20-byte buffers each way and a default timeout of 120000 ms;
  // the refused cases show maxInstances must be from 1 to 255.
  static HANDLE createServer(DWORD maxInstances = 1, LPCSTR name = kPipe) {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances, 20,
                            20, 120000, nullptr);
  }
  static HANDLE openClient(LPCSTR name = kPipe) {
    // OPEN_EXISTING is the only creation mode a client may use; CREATE_ALWAYS on a pipe name is
    // refused.
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  std::string root_;
};

// Copies the text into a zero-filled 20-byte array, so "sr96000" becomes 7 bytes and 13 zeros,
// matching the 20-byte writes.
std::array<char, 20> message(const char* text) {
  std::array<char, 20> bytes{};
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

TEST_F(NamedPipesTest, AClientsMessageReachesTheServerWhichThenSeesTheEnd) {
  HANDLE server = createServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();

  std::thread client([] {
    HANDLE pipe = openClient("\\\\.\\PIPE\\testpipe7");  // letter case does not matter
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    const std::array<char, 20> sent = message("sr96000");
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(pipe, sent.data(), 20, &written, nullptr));
    EXPECT_EQ(written, 20u);
    EXPECT_TRUE(CloseHandle(pipe));
  });
  // The client may arrive before or after this call, and ERROR_PIPE_CONNECTED reports the earlier
  // arrival.
  const BOOL connected = ConnectNamedPipe(server, nullptr);
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  std::array<char, 20> received{};
  DWORD read = 0;
  // A byte pipe may hand over fewer bytes per read, so reads repeat until all 20 arrive or a read
  // fails.
  size_t total = 0;
  while (total < received.size() && ReadFile(server, received.data() + total, 20 - total, &read, nullptr)) total += read;
  client.join();
  EXPECT_EQ(total, 20u);
  EXPECT_EQ(received, message("sr96000"));
  // Once the client has closed and every byte is read, a read fails with ERROR_BROKEN_PIPE and
  // zero bytes.
  EXPECT_FALSE(ReadFile(server, received.data(), 20, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr)) << "the client left and the instance was not disconnected";
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipesTest, AClientWaitingBeforeConnectIsTakenAndToldSo) {
  HANDLE server = createServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = INVALID_HANDLE_VALUE;
  // The open blocks until a server's connect takes it, so it runs on its own thread.
  std::thread opener([&] { client = openClient(); });
  // The client's open waits to be taken; it usually arrives before the server asks, and either
  // order connects.
  Sleep(100);
  const BOOL connected = ConnectNamedPipe(server, nullptr);
  const DWORD error = GetLastError();
  opener.join();
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(connected || error == ERROR_PIPE_CONNECTED) << error;
  // A second connect while a client is attached fails and reports the existing connection.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED) << "still connected";

  // Duplex: the server answers and the client reads it.
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(server, "ok", 2, &count, nullptr));
  char answer[2] = {};
  ASSERT_TRUE(ReadFile(client, answer, 2, &count, nullptr));
  EXPECT_EQ(std::string(answer, count), "ok");

  // After the disconnect the client's read sees a broken pipe, its write ERROR_NO_DATA, and the
  // server's read ERROR_PIPE_LISTENING because the instance waits for a new client.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(ReadFile(client, answer, 2, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteFile(client, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_FALSE(ReadFile(server, answer, 2, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  EXPECT_TRUE(CloseHandle(client));
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipesTest, InstancesAreCountedAndTheNameIsFreeOnceTheLastIsClosed) {
  HANDLE first = createServer(1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // With a limit of one, a second instance under the name is busy.
  EXPECT_EQ(createServer(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_TRUE(CloseHandle(first));
  // Closing the only instance frees the name entirely, so a client finds nothing rather than a
  // busy pipe.
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE) << "between instances nobody serves the name";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE again = createServer(2);
  HANDLE second = createServer(2);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(createServer(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(second));
  // A closed handle cannot be closed twice.
  EXPECT_FALSE(CloseHandle(second));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NamedPipesTest, AnOpenNobodyTakesFailsAsBusyInsteadOfWritingIntoTheVoid) {
  HANDLE server = createServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The server never calls ConnectNamedPipe, so nothing takes the client's open.
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipesTest, BadNamesAndModesAreRefused) {
  struct Case {
    const char* name;
    DWORD openMode = PIPE_ACCESS_DUPLEX;
    DWORD pipeMode = PIPE_TYPE_BYTE;
    DWORD maxInstances = 1;
    DWORD error;
  };
  const std::string tooLong = std::string("\\\\.\\pipe\\") + std::string(120, 'a');
  const Case cases[] = {
      {.name = "TestPipe7", .error = ERROR_INVALID_NAME},
      {.name = "\\\\.\\pipe\\", .error = ERROR_INVALID_NAME},
      {.name = "\\\\.\\pipes\\x", .error = ERROR_INVALID_NAME},
      {.name = tooLong.c_str(), .error = ERROR_FILENAME_EXCED_RANGE},
      {.name = kPipe, .pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, .error = ERROR_INVALID_PARAMETER},
      {.name = kPipe, .pipeMode = PIPE_NOWAIT, .error = ERROR_INVALID_PARAMETER},
      {.name = kPipe, .openMode = 0, .error = ERROR_INVALID_PARAMETER},
      {.name = kPipe, .maxInstances = 0, .error = ERROR_INVALID_PARAMETER},
      {.name = kPipe, .maxInstances = 256, .error = ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the error first keeps one case's code from satisfying the next check.
    SetLastError(0);
    EXPECT_EQ(CreateNamedPipeA(c.name, c.openMode, c.pipeMode, c.maxInstances, 20, 20, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(openClient("\\\\.\\pipe\\"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateFileA(kPipe, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(nullptr, &count, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NamedPipesTest, AFolderOthersCanEnterIsNotUsed) {
  const std::string shared = root_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // Set again after mkdir because the umask may have removed bits; the group and others bits are
  // what make the folder unusable.
  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  setNamedPipeFolder(shared);
  EXPECT_EQ(createServer(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(NamedPipesTest, ANameAnotherProcessServesIsBusy) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the name with a server, reports 'y' or 'n' through the POSIX pipe, then
    // stays alive in pause until killed.
    HANDLE server = createServer(4);
    const char state = server != INVALID_HANDLE_VALUE ? 'y' : 'n';
    [[maybe_unused]] ssize_t written = write(ready[1], &state, 1);
    pause();
    // _exit ends the child without running the exit handlers and static destructors it shares with
    // the test process.
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'y');
  // Another process's server makes the name busy even though four instances are allowed.
  EXPECT_EQ(createServer(4), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The killed server left its socket file behind; a new server replaces it.
  HANDLE server = createServer(4);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << "a dead server's socket is stale and replaced";
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipesTest, AnotherUsersClientIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  HANDLE server = createServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Let the other user reach the socket, so that only the pipe's own check stands in the way.
  chmod(root_.c_str(), 0755);
  chmod((root_ + "/pipes").c_str(), 0755);
  // Widening the folder and socket permissions means only the pipe's own check can refuse the
  // other user.
  chmod((root_ + "/pipes/pipe.testpipe7").c_str(), 0777);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Switches the child to an unprivileged user id; exit status 2 marks a failed switch.
    if (setuid(65534) != 0) _exit(2);
    HANDLE pipe = openClient();
    // Exit status 0 means the open was refused, as expected; 1 means it succeeded.
    _exit(pipe == INVALID_HANDLE_VALUE ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's open succeeded";
  EXPECT_TRUE(CloseHandle(server));
}

// Thread routine whose exit code is ERROR_SUCCESS or the error that ended the connect.
DWORD connectOnce(LPVOID server) {
  return ConnectNamedPipe(static_cast<HANDLE>(server), nullptr) ? ERROR_SUCCESS : GetLastError();
}

TEST_F(NamedPipesTest, ABlockedConnectEndsWhenCancelledOrWhenItsHandleIsClosed) {
  HANDLE server = createServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE thread = CreateThread(nullptr, 4096, connectOnce, server, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Cancelling fails with ERROR_NOT_FOUND until the thread is inside its blocking connect, so the
  // call is retried each millisecond.
  while (!CancelSynchronousIo(thread)) {
    ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
    Sleep(1);
  }
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(thread));

  thread = CreateThread(nullptr, 4096, connectOnce, server, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Gives the new thread time to block in the connect, so closing the server handle is what ends
  // it.
  Sleep(20);
  EXPECT_TRUE(CloseHandle(server));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(thread));
}

}  // namespace
