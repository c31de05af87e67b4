/*
 * Sends short notices to a named pipe server, each as one fixed 20-byte message on a connection
 * opened and closed for that message alone.
 */
#include "panel/pipe/pipe_client.h"

#include <algorithm>

#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"

std::array<char, kPipeMessageBytes> pipeMessageOf(std::string_view text) {
  // Value-initialised to zero bytes, so everything after the copied text stays zero.
  std::array<char, kPipeMessageBytes> message{};
  std::copy_n(text.begin(), std::min(text.size(), kPipeMessageBytes - 1), message.begin());
  return message;
}

bool sendPipeMessage(std::string_view text) {
  // Share mode 0 and OPEN_EXISTING: the call fails at once when no server instance exists, instead
  // of creating anything.
  HANDLE pipe = CreateFileA(kAsioPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  const std::array<char, kPipeMessageBytes> message = pipeMessageOf(text);
  DWORD written = 0;
  const BOOL sent = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
  CloseHandle(pipe);
  // Succeeds only when all 20 bytes went out; the handle is already closed either way.
  return sent != 0 && written == message.size();
}
