/*
 * Runs one low-priority thread that serves the panel's named pipe, one connection and one message
 * at a time. The PipeServer record is shared: its mutex guards the thread handle, and its atomic
 * stop flag is read by the serving thread without the lock. startPipeServer and stopPipeServer set
 * and clear the handle; the thread clears the handle itself only when it ends on its own.
 */
#include "asio/pipe_server.h"

#include <atomic>
#include <mutex>

#include "asio/pipe_message.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"
#include "platform/win32/system_time.h"
#include "platform/win32/threads.h"
#include "platform/win32/win32_errors.h"

namespace {

// Passed to CreateNamedPipeA as the pipe's default time-out.
constexpr DWORD kDefaultTimeOutMs = 120000;

// thread is null when no server runs; stopping asks a running server to end.
struct PipeServer {
  std::mutex mutex;
  HANDLE thread = nullptr;
  std::atomic<bool> stopping{false};
};

PipeServer& server() {
  static PipeServer instance;
  return instance;
}

void forgetThread() {
  PipeServer& state = server();
  std::lock_guard lock(state.mutex);
  if (state.thread != nullptr) CloseHandle(state.thread);
  state.thread = nullptr;
}

// Each pass makes a single-instance pipe, waits for a client, reads at most 20 bytes, acts on them
// and closes the pipe; only a stop, "END" or a failed create ends the loop.
DWORD servePipe(LPVOID) {
  PipeServer& state = server();
  while (!state.stopping.load()) {
    HANDLE pipe = CreateNamedPipeA(kPanelPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, kPipeMessageBytes, kPipeMessageBytes, kDefaultTimeOutMs, nullptr);
    // A failed create ends the server rather than retrying without pause.
    if (pipe == INVALID_HANDLE_VALUE) break;
    const BOOL connected = ConnectNamedPipe(pipe, nullptr);
    char bytes[kPipeMessageBytes] = {};
    DWORD read = 0;
    // ERROR_PIPE_CONNECTED means the client connected before ConnectNamedPipe was called, which
    // still counts as a connection. The stop flag is checked again because stopPipeServer's cancel
    // can wake the wait.
    if ((connected || GetLastError() == ERROR_PIPE_CONNECTED) && !state.stopping.load() &&
        ReadFile(pipe, bytes, sizeof bytes, &read, nullptr) && read > 0) {
      const PipeMessage message = parsePipeMessage(bytes, read);
      if (message.command == PipeCommand::End) {
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        break;
      }
      actOnPipeMessage(message);
    }
    CloseHandle(pipe);
  }
  // Unless an unload waits for it, the thread forgets itself so that the next init starts anew.
  if (!state.stopping.load()) forgetThread();
  return 0;
}

}  // namespace

bool startPipeServer() {
  PipeServer& state = server();
  std::lock_guard lock(state.mutex);
  if (state.thread != nullptr) return true;
  state.stopping = false;
  // The stop flag is cleared before the thread exists, so a new thread never sees a stop meant for
  // the old one.
  state.thread = CreateThread(nullptr, 4096, servePipe, nullptr, 0, nullptr);
  if (state.thread == nullptr) return false;
  // The 4096 passed to CreateThread is the stack size.
  SetThreadPriority(state.thread, THREAD_PRIORITY_LOWEST);
  return true;
}

bool pipeServerRunning() {
  PipeServer& state = server();
  std::lock_guard lock(state.mutex);
  return state.thread != nullptr;
}

void stopPipeServer() {
  PipeServer& state = server();
  HANDLE thread = nullptr;
  {
    std::lock_guard lock(state.mutex);
    thread = state.thread;
    // The handle is taken and the flag set under the lock, so the thread will not also close the
    // handle through forgetThread.
    state.thread = nullptr;
    state.stopping = true;
  }
  if (thread == nullptr) return;
  // A cancel only reaches a call in progress: repeat until the thread, between calls, sees the
  // stop flag or is woken in one.
  while (WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) CancelSynchronousIo(thread);
  CloseHandle(thread);
}
