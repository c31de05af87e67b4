// For the panel's X tests: serves the streaming driver's pipe in the machine's runtime folder, as
// the driver does while a host has it loaded, and prints one line for each connection:
// "message <text up to the first zero byte> <bytes received>". "serving" once it listens.

#include <cstdio>
#include <string>

#include "panel/pipe/pipe_client.h"
#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"
#include "platform/win32/win32_errors.h"

int main() {
  HANDLE pipe = CreateNamedPipeA(kAsioPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot serve the pipe (error %u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    std::string bytes;
    char buffer[64];
    DWORD got = 0;
    while (bytes.size() < 1024 && ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    DisconnectNamedPipe(pipe);
    std::printf("message %s %zu\n", bytes.c_str(), bytes.size());
    std::fflush(stdout);
  }
}
