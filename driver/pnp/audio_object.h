#pragma once
// The audio object of a started device: its state and what clients share with it. Plug and Play
// creates it at start and destroys it at stop or removal, under the control lock; control
// requests and the adapter interface work on it under the same lock.

#include "driver/buffers/client_buffers.h"
#include "driver/state/device_state.h"

class AudioObject {
 public:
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
};
