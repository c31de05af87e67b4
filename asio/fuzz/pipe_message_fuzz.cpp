// A message on the panel's pipe: any bytes another process of the user writes, read as the pipe
// server reads them (at most 20 at a time). Only a supported rate or an allowed size may come out.

#include <cstddef>
#include <cstdint>

#include "asio/pipe_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = size < kPipeMessageBytes ? size : kPipeMessageBytes;
  const PipeMessage message = parsePipeMessage(reinterpret_cast<const char*>(data), length);
  switch (message.command) {
    case PipeCommand::SampleRate:
      if (message.value != 44100 && message.value != 48000 && message.value != 96000) __builtin_trap();
      break;
    case PipeCommand::BufferSize:
      if (message.value < 32 || message.value > 1024 || (message.value & (message.value - 1)) != 0) __builtin_trap();
      break;
    default: break;
  }
  return 0;
}
