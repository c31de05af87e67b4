/*
 * Turns the panel's pipe messages into commands and applies them to the driver object.
 * parsePipeMessage keeps only a supported rate or an allowed size. actOnPipeMessage then calls the
 * host callbacks and, for a size, changes the device under the process's device lock.
 */
#include "asio/pipe_message.h"

#include <mutex>

#include "asio/asio_driver.h"
#include "asio/process_state.h"

namespace {

// 999,999,999 is the largest value of 9 digits, so value * 10 + digit cannot overflow 32 bits.
constexpr size_t kMostDigits = 9;  // beyond any rate or size, and within 32 bits

bool supportedRate(uint32_t rate) {
  for (double supported : kSupportedRates) {
    if (rate == static_cast<uint32_t>(supported)) return true;
  }
  return false;
}

// A power of two has a single bit set: 256 & 255 is 0, but 96 & 95 is 64, so 96 is refused.
bool allowedSize(uint32_t size) { return size >= 32 && size <= 1024 && (size & (size - 1)) == 0; }

}  // namespace

PipeMessage parsePipeMessage(const char* bytes, size_t length) {
  // "END" is tested before the length check, and nothing after its three bytes is read.
  if (length >= 3 && bytes[0] == 'E' && bytes[1] == 'N' && bytes[2] == 'D') return {PipeCommand::End, 0};
  if (length < 3) return {};
  uint32_t value = 0;
  size_t digits = 0;
  // Example: "lc512" gives digits 5, 1, 2 and a value of 512; a tenth digit makes the whole
  // message Ignored.
  for (size_t i = 2; i < length && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    if (++digits > kMostDigits) return {};
    value = value * 10 + static_cast<uint32_t>(bytes[i] - '0');
  }
  if (digits == 0) return {};
  if (bytes[0] == 's' && bytes[1] == 'r' && supportedRate(value)) return {PipeCommand::SampleRate, value};
  if (bytes[0] == 'l' && bytes[1] == 'c' && allowedSize(value)) return {PipeCommand::BufferSize, value};
  return {};
}

void actOnPipeMessage(const PipeMessage& message) {
  AsioDirectSound* object = asioProcess().driverObject.load();
  if (object == nullptr) return;
  ASIOCallbacks* host = object->callbacks.load();
  switch (message.command) {
    case PipeCommand::SampleRate:
      if (host == nullptr) return;
      // The rate goes to the host as a double, converted from the parsed whole number.
      if (host->sampleRateDidChange != nullptr) host->sampleRateDidChange(message.value);
      if (host->asioMessage != nullptr) host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
      return;
    case PipeCommand::BufferSize: {
      // The stream is stopped before the device's buffer size changes.
      object->stop();
      AsioProcessState& process = asioProcess();
      bool changed = false;
      {
        // select(0) and the size command stay under one lock, so no other thread moves the
        // selection between them.
        std::lock_guard lock(process.deviceLock);
        if (process.deviceList != nullptr) {
          process.deviceList->select(0);
          changed = process.deviceList->setBufferSize(message.value, 0) != 0;
        }
      }
      // The callbacks are read again, so the messages go to whichever callbacks are set after the
      // stop and the device call.
      host = object->callbacks.load();
      if (!changed || host == nullptr || host->asioMessage == nullptr) return;
      host->asioMessage(kAsioBufferSizeChange, static_cast<int32_t>(message.value), nullptr, nullptr);
      host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
      return;
    }
    default: return;
  }
}
