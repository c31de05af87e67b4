#pragma once
// What the machine can tell about itself: from the kernel's side the device node, the bus and the
// device's converters; from the driver's (read by the machine as a process of its own) the rate
// in force, the buffer and the peaks.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "machine/host/driver_figures.h"

// One stream of the system audio engine.
struct AudioStreamStatus {
  std::string program;
  int pid = 0;
  std::string direction;  // "playback" or "capture"
  uint32_t rate = 0;
  uint32_t bits = 0;      // of the client's samples
  uint64_t position = 0;  // frames played or captured
  uint32_t xruns = 0;     // underruns (playback) or overruns (capture)
  std::string state;      // "running", "waiting for the device", ...
};

struct MachineStatus {
  bool plugged = false;
  std::string deviceState;      // "not plugged", "started", "no driver", ...
  std::string source;           // what the device's input hears
  std::string sink;             // where its output goes
  uint32_t deviceRate = 0;      // Hz the device's converters run at
  uint64_t usbFrames = 0;       // frames the host controller served since the plug
  uint64_t transfersCompleted = 0;
  uint64_t transfersCancelled = 0;
  uint64_t missedPlaybackFrames = 0;  // frames with no playback transfer queued in time
  uint64_t missedCaptureFrames = 0;
  double outputPeakDbfs[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};  // what the output played since the last status
  bool suspended = false;
  std::string recording;        // the WAV file being written, if any
  std::vector<std::string> settingsNotes;  // stored settings damaged, unreadable or not saved
  bool driverAnswered = false;  // whether `driver` holds figures: a started device answered
  DriverFigures driver;
  std::vector<std::string> subdevices;     // registered by the audio adapter
  std::string waveFilter;                  // the one the system audio engine follows, if any
  std::vector<AudioStreamStatus> audioStreams;
};
