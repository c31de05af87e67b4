#pragma once
// The audio object of a started device: its state and what clients share with it. Plug and Play
// creates it at start and destroys it at stop or removal, under the control lock; control
// requests and the adapter interface work on it under the same lock.

#include <array>
#include <atomic>
#include <cstdint>

#include "driver/buffers/client_buffers.h"
#include "driver/state/device_state.h"

// What the adapter stored with MessageDispatch type 1; the driver itself never reads it.
struct StoredPair {
  int32_t first = 0;
  int32_t second = 0;
};

class AudioObject {
 public:
  static constexpr size_t kStoredPairs = 16;

  explicit AudioObject(DeviceStatePorts ports) : engine(ports.engine), state(ports), buffers(state, ports.engine) {}
  // Passive level, with streaming stopped: the client buffers go first (their rings and
  // status-block mappings point into the state's memory), then the state.
  ~AudioObject() {
    buffers.Teardown();
    state.Teardown();
  }
  AudioObject(const AudioObject&) = delete;
  AudioObject& operator=(const AudioObject&) = delete;

  StreamingEngine& engine;
  DeviceState state;
  ClientBuffers buffers;
  // The file through which the streaming client last switched its channels on (compared, never
  // followed); its cleanup switches them off, so a client that died streaming leaves the device
  // free for the next. Under the control lock.
  PFILE_OBJECT streamClientFile = nullptr;
  // Set when the object is made (device start); the adapter's first TakeFirstCall clears it.
  std::atomic<bool> firstCall{true};
  std::array<StoredPair, kStoredPairs> storedPairs{};
};
