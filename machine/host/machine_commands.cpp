/*
 * Turns the command line's requests into exchanges with a running machine and prints what comes
 * back. Ask sends one JSON request over the control socket and prints both transport failures and
 * the machine's own refusals on stderr. RunMachineCommand, StopMachine and ShowStatus build on
 * Ask, while SetVolume talks to the device through a DriverClient instead. Every wait for an
 * answer is bounded by answerLimit, which SetMachineAnswerLimit replaces for all later calls. Each
 * command returns 0 on success and 1 after printing why it failed.
 */
#include "machine/host/machine_commands.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "machine/host/driver_client.h"
#include "machine/host/machine_control_protocol.h"
#include "machine/host/machine_control_server.h"

namespace {

// Shared by every command in this file, so SetMachineAnswerLimit must run before the command whose
// waits it should change.
std::chrono::milliseconds answerLimit = kMachineAnswerLimit;

// Success needs two things: the exchange must finish within answerLimit, and the answer must carry
// "ok": true. A missing "ok" counts as a refusal, and a refusal without "error" gets a generic
// sentence. Both failures are printed here, so callers only return 1.
bool Ask(const MachineFolders& folders, const nlohmann::json& request, nlohmann::json* answer) {
  std::string error;
  if (!SendMachineCommand(folders.controlSocket(), request, answer, &error, answerLimit)) {
    std::fprintf(stderr, "pellox-machine: %s\n", error.c_str());
    return false;
  }
  if (!answer->value("ok", false)) {
    std::fprintf(stderr, "pellox-machine: %s\n", answer->value("error", std::string("the machine refused")).c_str());
    return false;
  }
  return true;
}

std::string Level(double dbfs) {
  if (!std::isfinite(dbfs)) return "silent";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dBFS", dbfs);
  return text;
}

void PrintStatus(const MachineStatus& s) {
  std::printf("device:   %s%s\n", s.deviceState.c_str(), s.suspended ? " (machine suspended)" : "");
  std::printf("input:    %s\n", s.source.c_str());
  std::printf("output:   %s\n", s.sink.c_str());
  // The USB counters and played levels matter only while a device is plugged, so an unplugged
  // machine shows only the three lines above.
  if (!s.plugged) return;
  std::printf("usb:      %u Hz, %llu frames, %llu transfers done, %llu cancelled, missed frames: %llu playback, %llu capture\n",
              s.deviceRate, static_cast<unsigned long long>(s.usbFrames),
              static_cast<unsigned long long>(s.transfersCompleted), static_cast<unsigned long long>(s.transfersCancelled),
              static_cast<unsigned long long>(s.missedPlaybackFrames),
              static_cast<unsigned long long>(s.missedCaptureFrames));
  std::printf("played:   left %s, right %s\n", Level(s.outputPeakDbfs[0]).c_str(), Level(s.outputPeakDbfs[1]).c_str());
}

void PrintAudioSystem(const MachineStatus& s) {
  std::string names;
  // Joins names with commas: {"a", "b"} gives "a, b", and an empty list later prints as "none".
  for (const std::string& name : s.subdevices) names += (names.empty() ? "" : ", ") + name;
  std::printf("audio:    subdevices %s; %s\n", names.empty() ? "none" : names.c_str(),
              s.waveFilter.empty() ? "no wave filter followed" : ("streams on " + s.waveFilter).c_str());
  for (const AudioStreamStatus& stream : s.audioStreams) {
    // Position over rate gives seconds into the stream: 96000 frames at 48000 Hz is 2.0 s. A rate
    // of 0, which CountFrom yields for a missing or unusable field, shows 0 s instead of dividing
    // by zero.
    const double seconds = stream.rate != 0 ? static_cast<double>(stream.position) / stream.rate : 0;
    std::printf("stream:   %s (pid %d), %s, %u Hz %u-bit stereo, at %.1f s, %u %s, %s\n", stream.program.c_str(),
                stream.pid, stream.direction.c_str(), stream.rate, stream.bits, seconds, stream.xruns,
                stream.direction == "playback" ? "underruns" : "overruns", stream.state.c_str());
  }
}

void PrintSettingsNotes(const MachineStatus& s) {
  for (const std::string& note : s.settingsNotes) std::printf("settings: %s\n", note.c_str());
}

// A peak byte holds the top 7 bits of the period's largest magnitude.
std::string PeakText(uint8_t peak) {
  if (peak == 0) return "silent";
  char text[32];
  // Peak over 128 is the fraction of full scale: 64 gives 20·log10(0.5), about -6.0 dBFS, and 127
  // gives about -0.1 dBFS. Zero would be log10(0), which is why it is caught above as silent.
  std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(peak / 128.0));
  return text;
}

void PrintDriverStatus(const MachineStatus& status) {
  // driverAnswered is set only when the status carried a "driver" object, so the figures below
  // mean something only then.
  if (!status.driverAnswered) {
    std::printf("driver:   no started device\n");
    return;
  }
  const DriverFigures& s = status.driver;
  std::printf("driver:   %u Hz, buffer %u frames, %u playback transfers\n", s.rate, s.bufferFrames, s.playbackTransfers);
  std::printf("meters:   input left %s, right %s; output left %s, right %s\n", PeakText(s.inputPeak[0]).c_str(),
              PeakText(s.inputPeak[1]).c_str(), PeakText(s.outputPeak[0]).c_str(), PeakText(s.outputPeak[1]).c_str());
  std::printf("faults:   %u transfers refused on resubmission, %u abandoned at a stop\n", s.resubmitsRefused,
              s.transfersAbandoned);
}

}  // namespace

void SetMachineAnswerLimit(std::chrono::milliseconds limit) { answerLimit = limit; }

int SetVolume(const MachineFolders& folders, bool input, double decibels) {
  std::string error;
  // Goes to the device as a client rather than over the control socket; when open or setVolume
  // fails, its reason is left in error.
  std::unique_ptr<DriverClient> client = DriverClient::open(folders, answerLimit, &error);
  if (client == nullptr || !client->setVolume(input, decibels, &error)) {
    std::fprintf(stderr, "pellox-machine: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s volume set to %.1f dB.\n", input ? "Input" : "Output", decibels);
  return 0;
}

int RunMachineCommand(const MachineFolders& folders, const nlohmann::json& request, const std::string& done) {
  nlohmann::json answer;
  if (!Ask(folders, request, &answer)) return 1;
  if (!done.empty()) std::printf("%s\n", done.c_str());
  return 0;
}

int StopMachine(const MachineFolders& folders) {
  nlohmann::json answer;
  if (!Ask(folders, {{"command", "stop"}}, &answer)) return 1;
  std::printf("Stopping the machine...\n");
  // Flushed so the user sees the message before the wait, even when stdout is not a terminal.
  std::fflush(stdout);
  // The machine removes its pid file after its last step (device removed, settings saved).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The stop answer arrives as soon as the machine takes the request, so the pid file disappearing
  // is the sign that it has finished. The file is polled every 50 ms for up to 30 s. If the file
  // never existed, the loop ends at once.
  while (std::filesystem::exists(folders.pidFile())) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "pellox-machine: the machine has not stopped after 30 s; see %s\n", folders.logFile().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("Machine stopped.\n");
  return 0;
}

int ShowStatus(const MachineFolders& folders, double watchSeconds) {
  // A watchSeconds of 0 or less puts end in the past, so the loop prints once and returns.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(watchSeconds);
  for (bool first = true;; first = false) {
    nlohmann::json answer;
    if (!Ask(folders, {{"command", "status"}}, &answer)) return 1;
    // A blank line separates the rounds of a watch.
    if (!first) std::printf("\n");
    const MachineStatus status = StatusFromJson(answer["status"]);
    PrintStatus(status);
    PrintAudioSystem(status);
    PrintSettingsNotes(status);
    PrintDriverStatus(status);
    std::fflush(stdout);
    // Stops when the next round would start after end. With watchSeconds 3, rounds run at about 0,
    // 1 and 2 s; at 2 s, now plus 1 s is already past end.
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > end) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
