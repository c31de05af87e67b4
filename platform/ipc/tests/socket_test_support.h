#pragma once
// Test helpers for the socket transport: a fixture that runs the daemon's server in the test's
// process over a CallbackDevice, and client processes forked from it.
//
// A forked client closes every descriptor it inherited (the server's sockets among them) before
// it starts, so that its death is seen exactly as another program's would be; it reports a failed
// check through its exit status and a line on stderr, and never returns into the test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/ipc/kernel_socket_server.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/tests/callback_device.h"
#include "platform/kernel/tests/pool_checked_test.h"

// Inside a forked client: fails the child with its line number.
#define CHILD_CHECK(condition)                                                          \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "client check failed at line %d: %s\n", __LINE__, #condition); \
      return 100 + __LINE__ % 100;                                                      \
    }                                                                                   \
  } while (false)

// A one-way signal between the test and a client process.
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0); }
  ~Signal() {
    for (int end : ends_) {
      if (end >= 0) close(end);
    }
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void raise() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(ends_[1], &byte, 1);
  }
  // False when the other side closed its end (it died) or nothing came in time.
  bool await(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd waiting{ends_[0], POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    return read(ends_[0], &byte, 1) == 1;
  }
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

class ClientProcess {
 public:
  // Runs `body` in a new process that keeps only stdio and the descriptors in `keep`; its
  // return value is the process's exit status.
  ClientProcess(std::function<int()> body, std::initializer_list<int> keep = {}) {
    waitUntilOtherThreadsSleep();
    pid_ = fork();
    if (pid_ == 0) {
      closeInheritedDescriptors(keep);
      std::fflush(stderr);
      _exit(body());
    }
    EXPECT_GT(pid_, 0);
  }
  ~ClientProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status; -signal for a process killed by a signal.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void killNow() {
    kill(pid_, SIGKILL);
    EXPECT_EQ(wait(), -SIGKILL);
  }

 private:
  // The child inherits every lock as it stood at the fork, and the sanitizers' allocator has no
  // fork handler: a server thread caught inside it would leave the child's first allocation
  // waiting forever. Fork only once every other thread of the test sleeps in a system call.
  static void waitUntilOtherThreadsSleep() {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int quietReads = 0;
    while (quietReads < 2 && std::chrono::steady_clock::now() < deadline) {
      bool quiet = true;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(self)) continue;
        char state = 'R';
        if (FILE* stat = std::fopen((task.path() / "stat").c_str(), "r")) {
          // "pid (name) state ...": the name may hold spaces, the state follows its last ')'.
          char line[512] = {};
          if (std::fgets(line, sizeof line, stat) != nullptr) {
            if (const char* end = std::strrchr(line, ')'); end != nullptr && end[1] == ' ') state = end[2];
          }
          std::fclose(stat);
        }
        if (state != 'S') quiet = false;
      }
      quietReads = quiet ? quietReads + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static void closeInheritedDescriptors(std::initializer_list<int> keep) {
    for (int descriptor = 3; descriptor < 4096; ++descriptor) {
      if (std::find(keep.begin(), keep.end(), descriptor) == keep.end()) close(descriptor);
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
};

class SocketServerTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    char folder[] = "/tmp/pellox-ipc-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    socketPath_ = folder_ + "/kernel";
    ASSERT_EQ(KernelSocketServer::start(socketPath_, &server_), STATUS_SUCCESS);
  }
  void TearDown() override {
    server_.reset();
    device_.reset();
    std::filesystem::remove_all(folder_);
    PoolCheckedTest::TearDown();
  }

  // The daemon has run down every client process (or the time ran out).
  bool awaitNoProcesses() {
    for (int tries = 0; tries < 2000; ++tries) {
      if (server_->processes() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<SocketTransport> connectHere() {
    std::shared_ptr<SocketTransport> transport;
    EXPECT_EQ(SocketTransport::connect(socketPath_, &transport), STATUS_SUCCESS);
    return transport;
  }

  std::string folder_;
  std::string socketPath_;
  std::unique_ptr<callback_device::CallbackDevice> device_ = std::make_unique<callback_device::CallbackDevice>();
  std::unique_ptr<KernelSocketServer> server_;
};
