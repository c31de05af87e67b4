/*
 * Runs the simulated computer: kernel clock, registry, the USB audio and adapter drivers, the
 * kernel socket server, the system audio engine, and one pluggable virtual USB audio device. start
 * brings these up in order and creates the source and meter that plug attaches; the destructor
 * takes them down again. A plugged device lives in a PluggedDevice, moved to departed_ on unplug
 * until the kernel has removed its node. The input source, level meter and optional WAV recorder
 * outlive any one device and are attached to each new one; mutex_ guards them together with
 * device_ and the status text.
 */
#include "machine/host/simulated_machine.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "machine/device/adc_source.h"
#include "machine/device/descriptor_file.h"
#include "machine/device/level_meter.h"
#include "machine/device/loopback_cable.h"
#include "machine/device/virtual_usb_audio_device.h"
#include "machine/device/wav_file_source.h"
#include "machine/device/wav_recorder.h"
#include "machine/host/settings_notes.h"
#include "machine/host/state_folder_lock.h"
#include "machine/host/wav_path_check.h"
#include "platform/audio_client/audio_client.h"
#include "platform/audio_engine/system_audio_engine.h"
#include "platform/ipc/kernel_socket_server.h"
#include "platform/ipc/seqpacket.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/power_manager.h"
#include "platform/kernel/real_clock.h"
#include "platform/kernel/registry.h"
#include "platform/usb/usb_bus.h"

namespace {

// These names bind each driver image to its device: the USB driver service to the device's
// hardware id, and the adapter service to the id of the child the USB driver enumerates.
constexpr char16_t kDriverService[] = u"Pellox_USBDRV";
constexpr char16_t kDeviceHardwareId[] = u"USB\\VID_7A5C&PID_0202";
constexpr char16_t kAdapterService[] = u"Pellox_USBWDM";
// The child device the USB driver enumerates.
constexpr char16_t kChildHardwareId[] = u"TALVOR\\Pellox_01";
// How long an unplug waits for clients to close their files before it leaves the removal to finish
// in the background.
constexpr auto kRemovalWait = std::chrono::milliseconds(2000);

// Whether a thread of ours may switch itself to SCHED_FIFO (it needs CAP_SYS_NICE or an rtprio limit).
bool RealtimeAllowed() {
  bool allowed = false;
  // The probe runs on a throwaway thread, so the caller's own scheduling is untouched whatever the
  // outcome.
  std::thread probe([&allowed] {
    sched_param priority{};
    // The lowest FIFO priority is enough to learn whether any FIFO priority is permitted.
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
  });
  probe.join();
  return allowed;
}

// " (pid N)" from a running machine's pid file, or nothing.
std::string PidNote(const std::string& pidFile) {
  std::ifstream in(pidFile);
  long pid = 0;
  // A missing or unreadable file, or a pid of 0 or below, gives an empty note, so the error
  // sentence still reads whole.
  return in >> pid && pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string();
}

std::string NodeStateText(PDEVICE_OBJECT pdo) {
  KiDeviceNodeInfo info;
  // A node the kernel no longer knows about is reported as being removed.
  if (!KiQueryDeviceNode(pdo, &info)) return "being removed";
  switch (info.state) {
    case KiDeviceNodeState::DriverMissing: return "no driver installed for it";
    case KiDeviceNodeState::StartFailed: {
      char text[64];
      // The problem code is printed as eight hex digits rather than named.
      std::snprintf(text, sizeof text, "failed to start (status %08X)", static_cast<unsigned>(info.problem));
      return text;
    }
    case KiDeviceNodeState::Started: return "started";
    case KiDeviceNodeState::QueryStopped: return "stopping";
    case KiDeviceNodeState::Stopped: return "stopped";
    case KiDeviceNodeState::QueryRemoved: return "being removed";
    case KiDeviceNodeState::SurpriseRemoved: return "unplugged, waiting for programs to close it";
  }
  // Reached only for a state none of the cases above covers.
  return "unknown";
}

const char* StreamStateText(audio_wire::StreamState state) {
  switch (state) {
    case audio_wire::StreamState::Running: return "running";
    case audio_wire::StreamState::WaitingForDevice: return "waiting for the device";
    case audio_wire::StreamState::FormatGone: return "ended: the device changed its rate";
    case audio_wire::StreamState::Closed: return "closed";
  }
  return "unknown";
}

void AddAudioEngineStatus(const AudioEngineStatus& engine, MachineStatus* status) {
  status->subdevices = engine.subdevices;
  status->waveFilter = engine.waveFilter;
  for (const StreamReport& stream : engine.streams) {
    const bool playback = stream.format.direction == audio_wire::Direction::Playback;
    // Bits come from the sample size: a format of 2 bytes a sample reports 16.
    status->audioStreams.push_back({stream.client.program, static_cast<int>(stream.client.pid),
                                    playback ? "playback" : "capture", stream.format.rate,
                                    8 * audio_wire::SampleBytes(stream.format.format), stream.position, stream.xruns,
                                    StreamStateText(stream.state)});
  }
}

}  // namespace

// Members are built in declaration order (device, then the port around it, then the bus around the
// port) and destroyed in reverse, so the bus goes before the port and device it refers to.
struct SimulatedMachine::PluggedDevice {
  explicit PluggedDevice(DescriptorSet descriptors) : device(std::move(descriptors)) {}
  VirtualUsbAudioDevice device;
  UsbFunctionOf<VirtualUsbAudioDevice> port{device};
  UsbBus bus{port};
};

SimulatedMachine::SimulatedMachine(MachineOptions options) : options_(std::move(options)) {}

SimulatedMachine::~SimulatedMachine() {
  // Clients first: their files close with their connections (a client stopped in the middle of a
  // request included), so the removal below waits on nobody.
  server_.reset();
  // Then the audio engine, then the device; departed devices are each given the full removal wait
  // before the drivers they use are uninstalled.
  audioEngine_.reset();
  std::string ignored;
  if (device_ != nullptr) unplug(&ignored);
  reapDeparted(true);
  if (!options_.adapterImage.empty()) KiUninstallDriver(kAdapterService);
  KiUninstallDriver(kDriverService);
  // The clock scope is dropped before the clock it refers to.
  clockScope_.reset();
  clock_.reset();
}

bool SimulatedMachine::start(std::string* error) {
  // The folders must exist before the lock is taken in the state folder, and the lock comes before
  // the socket probe; a failed acquire returns null with *error set.
  if (!PrepareMachineFolders(options_.folders, error)) return false;
  lock_ = StateFolderLock::acquire(options_.folders, error);
  if (lock_ == nullptr) return false;
  // A successful connect means something already serves the kernel socket, so this machine refuses
  // rather than take the path over; the probe connection is closed at once.
  if (const int other = connectSeqPacket(options_.folders.kernelSocket()); other >= 0) {
    close(other);
    *error = "a machine is already running with its sockets in " + options_.folders.runtime +
             PidNote(options_.folders.pidFile()) + "; stop it first or choose another runtime folder";
    return false;
  }
  // When realtime is asked for but not permitted, the clock runs without it, and realtimeGranted
  // reports this so the caller can add a note.
  realtimeGranted_ = options_.realtime && RealtimeAllowed();
  clock_ = std::make_unique<RealClock>(realtimeGranted_);
  clockScope_ = std::make_unique<KernelClockScope>(*clock_);
  // Created before the registry is pointed at its folder and checked, so events from that check
  // reach the notes.
  notes_ = std::make_unique<SettingsNotes>();
  KiSetRegistryFolder(options_.folders.registry());
  KiCheckRegistryFolder();

  const NTSTATUS installed = KiInstallDriver({kDriverService, {kDeviceHardwareId}, options_.driverImage, nullptr});
  if (!NT_SUCCESS(installed)) {
    *error = "cannot install the USB audio driver " + options_.driverImage;
    return false;
  }
  // The adapter is optional: with no image, only the USB driver is installed.
  if (!options_.adapterImage.empty() &&
      !NT_SUCCESS(KiInstallDriver({kAdapterService, {kChildHardwareId}, options_.adapterImage, nullptr}))) {
    *error = "cannot install the audio adapter driver " + options_.adapterImage;
    return false;
  }
  if (!NT_SUCCESS(KernelSocketServer::start(options_.folders.kernelSocket(), &server_))) {
    *error = "cannot listen on " + options_.folders.kernelSocket();
    return false;
  }
  audioEngine_ = SystemAudioEngine::start(AudioSocketPath(options_.folders.runtime), error);
  if (audioEngine_ == nullptr) return false;
  // Silence and a fresh meter are in place before any plug, and they carry over from one plugged
  // device to the next.
  source_ = std::make_shared<SilenceSource>();
  sourceText_ = "silence";
  meter_ = std::make_shared<LevelMeter>();
  return true;
}

bool SimulatedMachine::plug(std::string* error, const std::string& descriptorsFile) {
  if (device_ != nullptr) {
    *error = "the device is already plugged in";
    return false;
  }
  std::vector<uint8_t> configuration;
  if (!descriptorsFile.empty() && !readDescriptorFile(descriptorsFile, &configuration, error)) return false;
  // With no file the device's own descriptors are used; with one, the file's configuration set is
  // wrapped by descriptorSetAround.
  DescriptorSet descriptors = descriptorsFile.empty() ? buildDescriptorSet() : descriptorSetAround(std::move(configuration));
  // The same device plugged in again takes the same place in the device tree, which its last
  // connection holds until the programs that had it open let go.
  reapDeparted(true);
  // Each departed device has had up to kRemovalWait; any that still remain block the plug.
  if (!departed_.empty()) {
    *error = "programs still hold the device from before it was unplugged; close them and plug again";
    return false;
  }
  // Built and started outside the lock, and device_ is set only once the kernel has accepted it,
  // so a failure here simply destroys the PluggedDevice.
  auto plugged = std::make_unique<PluggedDevice>(std::move(descriptors));
  plugged->device.setSource(source_);
  plugged->device.addSink(meter_);
  if (recorder_ != nullptr) plugged->device.addSink(recorder_);
  if (!NT_SUCCESS(plugged->bus.start())) {
    *error = "the USB bus could not start";
    return false;
  }
  const NTSTATUS reported = KiReportDevicePresent(plugged->bus.physicalDeviceObject(), nullptr);
  if (!NT_SUCCESS(reported)) {
    char text[96];
    std::snprintf(text, sizeof text, "the kernel did not take the device (status %08X)", static_cast<unsigned>(reported));
    *error = text;
    return false;
  }
  std::lock_guard lock(mutex_);
  device_ = std::move(plugged);
  return true;
}

bool SimulatedMachine::unplug(std::string* error) {
  std::unique_ptr<PluggedDevice> leaving;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, so status and setSource see no device from here on, while the
    // slower unplug steps run without the lock.
    leaving = std::move(device_);
  }
  if (leaving == nullptr) {
    *error = "no device is plugged in";
    return false;
  }
  // Device first, then bus, then the kernel is told the device is missing.
  leaving->device.unplug();
  leaving->bus.unplug();
  KiReportDeviceMissing(leaving->bus.physicalDeviceObject());
  std::lock_guard lock(mutex_);
  departed_.push_back(std::move(leaving));
  // A zero timeout reaps only nodes that are already gone; the rest are waited for at the next
  // plug or at destruction.
  reapDeparted(false);
  return true;
}

// A departed device's bus must outlive its device node, which waits for the files programs still
// hold on the device: those wait here until their node is gone.
void SimulatedMachine::reapDeparted(bool wait) {
  // Example: with two departed devices and wait true, each gets up to 2000 ms, so up to 4 s in
  // all.
  for (auto it = departed_.begin(); it != departed_.end();) {
    PDEVICE_OBJECT pdo = (*it)->bus.physicalDeviceObject();
    const auto timeout = wait ? kRemovalWait : std::chrono::milliseconds(0);
    if (KiWaitForDeviceRemoval(pdo, timeout)) {
      // Erasing destroys the PluggedDevice, bus included, now that its node is gone.
      it = departed_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SimulatedMachine::suspend(std::string* error) {
  if (suspended_) {
    *error = "the machine is already suspended";
    return false;
  }
  // suspended_ changes only when the kernel call succeeds, so a refused suspend leaves the machine
  // as it was.
  if (!NT_SUCCESS(KiSuspendSystem())) {
    *error = "a device refused the suspend";
    return false;
  }
  suspended_ = true;
  return true;
}

bool SimulatedMachine::resume(std::string* error) {
  if (!suspended_) {
    *error = "the machine is not suspended";
    return false;
  }
  if (!NT_SUCCESS(KiResumeSystem())) {
    *error = "the machine could not resume";
    return false;
  }
  suspended_ = false;
  return true;
}

bool SimulatedMachine::setSource(const SourceChoice& choice, std::string* error) {
  std::shared_ptr<AdcSource> source;
  switch (choice.kind) {
    case SourceChoice::Kind::Silence: source = std::make_shared<SilenceSource>(); break;
    case SourceChoice::Kind::Tone: source = std::make_shared<ToneSource>(choice.frequencyHz, choice.levelDbfs); break;
    case SourceChoice::Kind::WavFile: {
      bool existed = false;
      // The path is checked first; a refused path or a file that fails to open leaves source null,
      // with *error set by the helper.
      if (CheckWavPath(choice.path, WavPathUse::Read, &existed, error)) {
        source = WavFileSource::open(choice.path, true, error);
      }
      break;
    }
    case SourceChoice::Kind::Loopback: source = std::make_shared<LoopbackCable>(choice.delayFrames); break;
  }
  // On any failure the current source stays in use.
  if (source == nullptr) return false;
  std::lock_guard lock(mutex_);
  source_ = source;
  sourceText_ = Describe(choice);
  // The plugged device gets the new source now; later plugs pick it up from source_.
  if (device_ != nullptr) device_->device.setSource(source_);
  return true;
}

std::string SimulatedMachine::Describe(const SourceChoice& choice) {
  char text[128];
  switch (choice.kind) {
    case SourceChoice::Kind::Silence: return "silence";
    case SourceChoice::Kind::Tone:
      // Example: 440 Hz at -6 dBFS reads "tone 440 Hz at -6.0 dBFS".
      std::snprintf(text, sizeof text, "tone %.0f Hz at %.1f dBFS", choice.frequencyHz, choice.levelDbfs);
      return text;
    case SourceChoice::Kind::WavFile: return "WAV file " + choice.path + " (looped)";
    case SourceChoice::Kind::Loopback:
      std::snprintf(text, sizeof text, "loopback cable from the output (%u frames late)", choice.delayFrames);
      return text;
  }
  return "unknown";
}

bool SimulatedMachine::setSink(const SinkChoice& choice, std::string* error) {
  std::shared_ptr<WavRecorder> recorder;
  if (choice.kind == SinkChoice::Kind::WavFile) {
    // 48000 Hz unless a device is plugged, in which case the recorder takes its playback
    // endpoint's rate.
    uint32_t rate = 48000;
    {
      std::lock_guard lock(mutex_);
      if (device_ != nullptr) rate = device_->device.sampleRate(kPlaybackEndpoint);
    }
    bool existed = false;
    if (!CheckWavPath(choice.path, WavPathUse::Write, &existed, error)) return false;
    recorder = WavRecorder::create(choice.path, rate, error);
    if (recorder == nullptr) {
      // The writer may have made the file before it failed: a refusal leaves nothing behind.
      if (!existed) unlink(choice.path.c_str());
      return false;
    }
  }
  std::shared_ptr<WavRecorder> finished;
  {
    std::lock_guard lock(mutex_);
    // The swap happens under the lock, so the device never holds two recorders; the meter is never
    // removed, so choosing meter drops only the recorder, and the old one is closed after the lock
    // is released.
    if (device_ != nullptr && recorder_ != nullptr) device_->device.removeSink(recorder_.get());
    finished = std::move(recorder_);
    recorder_ = recorder;
    recordingPath_ = recorder != nullptr ? choice.path : std::string();
    if (device_ != nullptr && recorder_ != nullptr) device_->device.addSink(recorder_);
  }
  if (finished != nullptr) finished->close();
  return true;
}

std::vector<std::string> SimulatedMachine::settingsNotes() const {
  // Empty until start has created the notes.
  return notes_ != nullptr ? notes_->current() : std::vector<std::string>{};
}

MachineStatus SimulatedMachine::status() const {
  MachineStatus status = kernelSideStatus();
  // Outside the lock: the driver serialises its own requests.
  if (status.deviceState == "started") status.driverAnswered = ReadDriverFigures(&status.driver);
  return status;
}

MachineStatus SimulatedMachine::kernelSideStatus() const {
  MachineStatus status;
  status.settingsNotes = settingsNotes();
  // Notes and the audio engine's status are gathered before mutex_ is taken; the notes use their
  // own mutex.
  if (audioEngine_ != nullptr) AddAudioEngineStatus(audioEngine_->status(), &status);
  std::lock_guard lock(mutex_);
  status.source = sourceText_;
  status.sink = recorder_ != nullptr ? "level meter and WAV file " + recordingPath_ : "level meter";
  status.recording = recordingPath_;
  status.suspended = suspended_;
  status.plugged = device_ != nullptr;
  if (device_ == nullptr) {
    status.deviceState = "not plugged in";
    return status;
  }
  status.deviceState = NodeStateText(device_->bus.physicalDeviceObject());
  status.deviceRate = device_->device.sampleRate(kPlaybackEndpoint);
  UsbHostController& controller = device_->bus.hostController();
  const UsbControllerCounters counters = controller.counters();
  status.usbFrames = counters.framesServed;
  status.transfersCompleted = counters.transfersCompleted;
  status.transfersCancelled = counters.transfersCancelled;
  status.missedPlaybackFrames = controller.missedFrames(kPlaybackEndpoint);
  status.missedCaptureFrames = controller.missedFrames(kCaptureEndpoint);
  const LevelReading reading = meter_->reading();
  // Reset right after reading, so each status shows the peaks since the previous one, whoever
  // asked for it.
  meter_->reset();
  // Each channel's peak is converted to dBFS separately.
  for (int channel = 0; channel < 2; ++channel) status.outputPeakDbfs[channel] = toDbfs(reading.peak[channel]);
  return status;
}
