#pragma once
// One simulated Windows machine: the kernel stand-in on the real-time clock, the driver table, one
// USB port where the virtual audio device can be plugged, and the socket through which user
// processes make their system calls. The daemon owns one; so can a test.
//
// Every method is for one controlling thread at a time (the daemon's control server serialises
// its clients); status() may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/host/machine_folders.h"
#include "machine/host/machine_status.h"

class AdcSource;
class SettingsNotes;
class StateFolderLock;
class LevelMeter;
class WavRecorder;
class RealClock;
class KernelClockScope;
class KernelSocketServer;
class SystemAudioEngine;

struct MachineOptions {
  MachineFolders folders;
  std::string driverImage;  // the USB audio function driver's shared object
  bool realtime = true;     // ask for real-time scheduling of the host controller's clock
  std::string adapterImage = {};  // the audio adapter's shared object; none: the child gets no driver
};

// What the device's input hears.
struct SourceChoice {
  enum class Kind { Silence, Tone, WavFile, Loopback } kind = Kind::Silence;
  double frequencyHz = 1000;
  double levelDbfs = -6;
  std::string path;
  uint32_t delayFrames = 0;
};

// Where the device's output goes besides the machine's level meter, which always listens.
struct SinkChoice {
  enum class Kind { MeterOnly, WavFile } kind = Kind::MeterOnly;
  std::string path;
};

class SimulatedMachine {
 public:
  explicit SimulatedMachine(MachineOptions options);
  // Ends every client connection first, so that nothing waits on a client, then unplugs the
  // device and stops serving.
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // Takes the state folder (one machine per folder), checks the stored settings, starts the
  // kernel and the system-call socket. False with a sentence in *error.
  bool start(std::string* error);
  // What the user should know about the stored settings (damaged, unreadable, not saved), as
  // sentences; also said in the log when each arises.
  std::vector<std::string> settingsNotes() const;
  // Whether the host controller's clock may run with real-time priority here.
  bool realtimeGranted() const { return realtimeGranted_; }

  // Each returns false with a sentence for the user in *error.
  // The device presents its own descriptors, or the configuration set in `descriptorsFile` (hex or
  // binary, see descriptor_file.h) and behaves as a device built for that set.
  bool plug(std::string* error, const std::string& descriptorsFile = {});
  bool unplug(std::string* error);
  bool suspend(std::string* error);
  bool resume(std::string* error);
  bool setSource(const SourceChoice& choice, std::string* error);
  bool setSink(const SinkChoice& choice, std::string* error);

  MachineStatus status() const;

 private:
  struct PluggedDevice;

  void reapDeparted(bool wait);
  MachineStatus kernelSideStatus() const;
  static std::string Describe(const SourceChoice& choice);

  MachineOptions options_;
  std::unique_ptr<StateFolderLock> lock_;  // first taken, last let go
  std::unique_ptr<SettingsNotes> notes_;
  bool realtimeGranted_ = false;
  std::unique_ptr<RealClock> clock_;
  std::unique_ptr<KernelClockScope> clockScope_;
  std::unique_ptr<KernelSocketServer> server_;
  std::unique_ptr<SystemAudioEngine> audioEngine_;

  mutable std::mutex mutex_;  // guards what status() reads
  std::unique_ptr<PluggedDevice> device_;
  std::vector<std::unique_ptr<PluggedDevice>> departed_;  // unplugged, waiting for their files to close
  std::shared_ptr<AdcSource> source_;
  std::string sourceText_;
  std::shared_ptr<LevelMeter> meter_;
  std::shared_ptr<WavRecorder> recorder_;
  std::string recordingPath_;
  bool suspended_ = false;
};
