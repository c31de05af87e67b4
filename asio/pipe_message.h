#pragma once
// The panel's 20-byte pipe messages and what the driver does with one.

#include <cstddef>
#include <cstdint>

constexpr size_t kPipeMessageBytes = 20;

enum class PipeCommand { Ignored, SampleRate, BufferSize, End };

struct PipeMessage {
  PipeCommand command = PipeCommand::Ignored;
  uint32_t value = 0;  // the rate or the size
};

// "sr" + a supported rate, "lc" + a power of two from 32 to 1024, "END"; anything else (other
// numbers included) is Ignored. The number is the run of digits from byte 2, ended by the first
// other byte or the message's end.
PipeMessage parsePipeMessage(const char* bytes, size_t length);

// Acts on one message for the driver object, if there is one with host callbacks: a rate makes
// the host's sampleRateDidChange and a reset request; a size stops the stream, sets the device's
// buffer size and, when that worked, tells the host of the new size and asks it to reset.
void actOnPipeMessage(const PipeMessage& message);
