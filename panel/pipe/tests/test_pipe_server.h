#pragma once
// Test helper: a stand-in for the streaming driver's pipe server, in a private pipe folder of the
// test program. It takes one connection at a time and keeps the bytes each connection brought;
// `readLimit` makes it leave a connection after that many bytes, as a server that goes away in
// the middle of a message.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/pipe/pipe_client.h"
#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"
#include "platform/win32/win32_errors.h"

// Once per program: pipes live in a fresh folder, so tests never meet a real server.
inline void usePrivatePipeFolder() {
  static const bool done = [] {
    char folder[] = "/tmp/pellox-panel-pipes-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    setNamedPipeFolder(folder);
    return true;
  }();
  (void)done;
}

class TestPipeServer {
 public:
  explicit TestPipeServer(size_t readLimit = 1024) : readLimit_(readLimit) {
    usePrivatePipeFolder();
    pipe_ = CreateNamedPipeA(kAsioPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                             0, 0, 0, nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestPipeServer() {
    // Closing the instance wakes the thread from whatever pipe call it waits in.
    stopping_ = true;
    CloseHandle(pipe_);
    thread_.join();
  }
  TestPipeServer(const TestPipeServer&) = delete;
  TestPipeServer& operator=(const TestPipeServer&) = delete;

  // The bytes of each connection so far, after waiting (at most 5 s) until there are `count`.
  std::vector<std::string> messages(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  void serve() {
    while (!stopping_) {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      std::string bytes;
      char buffer[64];
      DWORD got = 0;
      while (bytes.size() < readLimit_ &&
             ReadFile(pipe_, buffer, static_cast<DWORD>(std::min(sizeof buffer, readLimit_ - bytes.size())), &got,
                      nullptr)) {
        bytes.append(buffer, got);
      }
      DisconnectNamedPipe(pipe_);
      std::lock_guard lock(mutex_);
      messages_.push_back(bytes);
      changed_.notify_all();
    }
  }

  const size_t readLimit_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};
