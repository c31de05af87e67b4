#pragma once
// The system audio engine: ordinary programs' way to the device. It follows the wave subdevice
// the audio adapter registers (the render-category interface; its name changes with every rate
// change, and it comes and goes with rate changes and replugs), and serves client programs on a
// socket in the machine's runtime folder (audio_stream_wire.h): each open stream takes a place on
// the wave filter's pin of its direction, which every stream of that direction shares
// (pin_mixer.h), fed from or into the client's shared ring (engine_stream.h).
//
// When the subdevice goes, every pin is closed at once (before the adapter's unregistering
// returns: a rate change finds no channel running) and the streams wait; when one comes back, the
// streams whose rate it runs at carry on, the others are told their format is gone. A client
// whose connection ends (it closed, exited or was killed) has its stream closed right away.
//
// One thread of the engine's own serves the socket and opens filters and pins (passive level);
// device broadcasts close pins on the thread that broadcasts. Clients of another user are refused.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_engine/engine_stream.h"
#include "platform/audio_engine/pin_mixer.h"
#include "platform/audio_engine/wave_filter_ranges.h"
#include "platform/kernel/device_broadcast.h"

struct AudioEngineStatus {
  std::vector<std::string> subdevices;  // every registered subdevice's name
  std::string waveFilter;               // the one the engine follows, empty when none
  uint32_t deviceRate = 0;
  std::vector<StreamReport> streams;
};

class SystemAudioEngine {
 public:
  // Frames the engine moves at a time: the adapter's block.
  static constexpr uint32_t kPeriodFrames = 256;
  // Connections served at once (streams and connections yet to ask); more are refused.
  static constexpr size_t kMaxConnections = 32;
  // A connection that has not asked for a stream within this long is closed.
  static constexpr std::chrono::seconds kRequestLimit{5};

  // Passive level. Listens at `socketPath` (a private folder of the caller's; a stale socket file
  // is replaced) and starts following the wave subdevice. Null with a sentence in *error.
  static std::unique_ptr<SystemAudioEngine> start(const std::string& socketPath, std::string* error);
  // Passive level. Ends every stream (clients read "closed"), stops the thread, removes the socket.
  ~SystemAudioEngine();
  SystemAudioEngine(const SystemAudioEngine&) = delete;
  SystemAudioEngine& operator=(const SystemAudioEngine&) = delete;

  // Any thread at passive level.
  AudioEngineStatus status() const;

 private:
  struct Connection {
    int socket = -1;
    std::chrono::steady_clock::time_point requestDeadline;
    StreamClient client;
    std::unique_ptr<EngineStream> stream;  // null until it asked
  };

  SystemAudioEngine(std::string socketPath, int listener, int wake);
  void run();
  void acceptClient();
  // The client's request: its stream, or a refusal. False when the connection ends.
  bool serveRequest(Connection& connection);
  audio_wire::OpenStatus openStream(Connection& connection, const audio_wire::OpenRequest& request,
                                    std::string* message);
  void closeConnection(std::list<Connection>::iterator connection);
  // Under mutex_. Opens the wave filter if none is open and one is registered, and lets the
  // waiting streams carry on (or end) at its rate.
  void followWaveFilter();
  // Under mutex_. Closes every pin and the filter; the streams wait.
  void dropWaveFilter();
  // Under mutex_, with a filter: the stream's place on the pin of its direction.
  NTSTATUS attachStream(EngineStream& stream);
  void onBroadcast(const DeviceBroadcast& broadcast);
  void wakeThread();

  const std::string socketPath_;
  const int listener_;
  const int wake_;  // eventfd: a filter may have arrived, or the engine stops
  std::atomic<bool> stopping_{false};
  DeviceBroadcastSubscription subscription_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what follows
  // By audio_wire::Direction. Declared before the connections, whose streams leave them first.
  PinMixer mixers_[2] = {{audio_wire::Direction::Playback, kPeriodFrames}, {audio_wire::Direction::Capture, kPeriodFrames}};
  std::list<Connection> connections_;
  PFILE_OBJECT filter_ = nullptr;
  std::string filterLink_;
  WaveFilterRanges ranges_;
};
