// pellox-machine: runs the simulated machine and controls it.

#include <CLI/CLI.hpp>

#include <filesystem>

#include "machine/host/audio_commands.h"
#include "machine/host/latency_command.h"
#include "machine/host/machine_commands.h"
#include "machine/host/machine_control_server.h"
#include "machine/host/run_machine.h"

#ifndef PELLOX_DRIVER_IMAGE
// Empty when the build gives no driver image; --driver on start can set one.
#define PELLOX_DRIVER_IMAGE ""
#endif

int main(int argc, char** argv) {
  CLI::App app{"Runs the simulated machine with its virtual USB audio device, and controls it."};
  // Exactly one subcommand must be given; CLI11 rejects none or several before any branch below
  // runs.
  app.require_subcommand(1);
  std::string state, runtime;
  app.add_option("--state", state, "folder for what survives a restart (registry, log)");
  app.add_option("--runtime", runtime, "private folder for the machine's sockets");
  // The default is the answer limit expressed in seconds, so --help shows it in the unit the
  // option takes.
  double timeout = std::chrono::duration<double>(kMachineAnswerLimit).count();
  app.add_option("--timeout", timeout, "seconds to wait for the machine's answer")->check(CLI::Range(1.0, 3600.0));

  RunOptions run;
  run.driverImage = PELLOX_DRIVER_IMAGE;
  run.adapterImage = PELLOX_ADAPTER_IMAGE;
  auto* start = app.add_subcommand("start", "start the machine (as a daemon unless --foreground)");
  start->add_flag("--foreground", run.foreground, "stay in the foreground until Ctrl-C");
  start->add_flag("--trace", run.trace, "print the kernel's debug output");
  // The leading ! makes the flag store false: realtime starts true and --no-realtime turns it off.
  start->add_flag("!--no-realtime", run.realtime, "do not ask for real-time scheduling");
  start->add_option("--driver", run.driverImage, "the USB audio driver's shared object");
  start->add_option("--adapter", run.adapterImage, "the audio adapter driver's shared object");

  auto* plug = app.add_subcommand("plug", "plug the virtual device in");
  std::string descriptorsFile;
  plug->add_option("--descriptors", descriptorsFile,
                   "present this configuration set instead of the device's own (a hex or binary file)");
  auto* unplug = app.add_subcommand("unplug", "pull the virtual device out");
  auto* suspend = app.add_subcommand("suspend", "suspend the machine");
  auto* resume = app.add_subcommand("resume", "resume the machine");
  auto* stop = app.add_subcommand("stop", "stop the machine");

  auto* source = app.add_subcommand("source", "choose what the device's input hears");
  std::string sourceKind = "silence", sourceFile;
  // Defaults are a 1000 Hz tone at -6 dBFS and no loopback delay; all of them go into every source
  // request, whatever the kind.
  double frequency = 1000, level = -6;
  uint32_t delay = 0;
  source->add_option("kind", sourceKind, "silence, tone, wav or loopback")
      ->check(CLI::IsMember({"silence", "tone", "wav", "loopback"}))
      ->required();
  source->add_option("file", sourceFile, "the WAV file (wav)");
  source->add_option("--frequency", frequency, "tone frequency in Hz");
  source->add_option("--level", level, "tone level in dBFS");
  source->add_option("--delay", delay, "loopback delay in frames");

  auto* sink = app.add_subcommand("sink", "choose where the device's output goes besides the meter");
  std::string sinkKind = "meter", sinkFile;
  sink->add_option("kind", sinkKind, "meter or wav")->check(CLI::IsMember({"meter", "wav"}))->required();
  sink->add_option("file", sinkFile, "the WAV file to record into (wav)");

  auto* status = app.add_subcommand("status", "show the machine's status");
  double watch = 0;
  status->add_option("--watch", watch, "repeat every second for this many seconds");

  auto* volume = app.add_subcommand("volume", "set the device's volume as a client program would");
  double decibels = 0;
  bool inputVolume = false;
  // The range check rejects gains outside -127..127 at parse time, before any machine is
  // contacted.
  volume->add_option("decibels", decibels, "the gain in dB (-127..127)")->required()->check(CLI::Range(-127.0, 127.0));
  volume->add_flag("--input", inputVolume, "the input's gain instead of the output's");

  auto* play = app.add_subcommand("play", "play a sound file through the machine's audio system, as a program does");
  std::string playFile;
  play->add_option("file", playFile, "the file (WAV, FLAC, ...; any rate: it is converted to the device's)")->required();
  auto* record = app.add_subcommand("record", "record the device's input through the machine's audio system");
  std::string recordFile;
  std::optional<double> recordSeconds;
  record->add_option("file", recordFile, "the WAV file to write (FLAC when it ends in .flac)")->required();
  record->add_option("--seconds", recordSeconds, "how long to record (without it: until Ctrl-C)")
      ->check(CLI::Range(0.0, 86400.0));

  auto* latency = app.add_subcommand(
      "latency", "measure the round trip through the machine's audio system and the device's loopback cable");
  uint32_t cableDelay = 0;
  latency->add_option("--cable-delay", cableDelay, "frames the cable itself delays (its source's delay)");

  // On a parse error or --help this returns from main with CLI11's exit code, before any folder is
  // resolved.
  CLI11_PARSE(app, argc, argv);
  // Seconds become whole milliseconds, truncated: --timeout 2.5 gives 2500 ms and 1.0004 gives
  // 1000 ms; the range check keeps the value between 1 and 3600 seconds.
  SetMachineAnswerLimit(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout)));
  // Resolved only after parsing, so that --state and --runtime take effect; every subcommand, not
  // only start, uses these folders to find the machine.
  run.folders = ResolveMachineFolders(state, runtime);
  const MachineFolders& folders = run.folders;

  // start hands the whole RunOptions over; every other subcommand only talks to a machine that is
  // already running, through its folders.
  if (*start) return RunMachine(run);
  if (*plug) {
    nlohmann::json request = {{"command", "plug"}};
    // The machine reads the file itself, and its working folder is not the caller's.
    if (!descriptorsFile.empty()) request["descriptors"] = std::filesystem::absolute(descriptorsFile).string();
    return RunMachineCommand(folders, request, "Device plugged in.");
  }
  if (*unplug) return RunMachineCommand(folders, {{"command", "unplug"}}, "Device unplugged.");
  if (*suspend) return RunMachineCommand(folders, {{"command", "suspend"}}, "Machine suspended.");
  if (*resume) return RunMachineCommand(folders, {{"command", "resume"}}, "Machine resumed.");
  if (*stop) return StopMachine(folders);
  if (*source) {
    // Every field goes into the request whatever the kind; sourceFile stays empty unless a file
    // was given.
    return RunMachineCommand(folders,
                             {{"command", "source"}, {"kind", sourceKind}, {"path", sourceFile},
                              {"frequency", frequency}, {"level", level}, {"delay", delay}},
                             "Input source set.");
  }
  // With kind meter and no file, the request carries an empty path.
  if (*sink) {
    return RunMachineCommand(folders, {{"command", "sink"}, {"kind", sinkKind}, {"path", sinkFile}}, "Output set.");
  }
  if (*status) return ShowStatus(folders, watch);
  if (*volume) return SetVolume(folders, inputVolume, decibels);
  if (*play) return PlayFile(folders, playFile);
  if (*record) return RecordFile(folders, recordFile, recordSeconds);
  if (*latency) return MeasureLatency(folders, cableDelay);
  // The branches above cover every subcommand and exactly one is required, so each valid run
  // returns before this line.
  return 0;
}
