// pellox-asiohost: a host program for ASIO drivers, used as any such host would be. It finds the
// driver through its registration, lists what it offers, streams (a sine or a file out, the inputs
// into a WAV file) and measures the round trip through the device's loopback cable.

#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/asiohost/asio_host.h"
#include "machine/asiohost/host_audio.h"
#include "machine/host/machine_folders.h"
#include "platform/ipc/socket_transport.h"
#include "platform/win32/named_pipes.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

void printFacts(const DriverFacts& facts) {
  std::printf("driver: %s\n", facts.name.c_str());
  std::printf("channels: %d in, %d out\n", facts.inputs, facts.outputs);
  for (const std::string& name : facts.channelNames) std::printf("  %s\n", name.c_str());
  std::printf("rates:");
  for (double rate : facts.rates) std::printf(" %.0f", rate);
  std::printf("\ncurrent rate: %.0f Hz\n", facts.rate);
  std::printf("buffer sizes: %d to %d frames, preferred %d, granularity %d\n", facts.minimumSize, facts.maximumSize,
              facts.preferredSize, facts.granularity);
  std::printf("latencies: input %d, output %d frames\n", facts.inputLatency, facts.outputLatency);
}

const auto programStart = std::chrono::steady_clock::now();

// Runs the stream until `seconds` have passed (0: until Ctrl-C), with one status line updated in
// place, acting on the driver's reset requests. The first buffer switch is said on a line of its
// own, with the time since the program started (what a user waits for sound).
void runFor(AsioHost& host, double seconds, bool statusLine) {
  const auto begin = std::chrono::steady_clock::now();
  auto nextStatus = begin;
  bool switched = false;
  // Whether the status line is on screen without its newline: a line said meanwhile ends it first
  // (and no empty line is ever printed).
  bool statusOpen = false;
  const auto endStatusLine = [&statusOpen] {
    if (statusOpen) std::fprintf(stderr, "\n");
    statusOpen = false;
  };
  for (;;) {
    if (!switched && host.counters().switches.load() > 0) {
      switched = true;
      endStatusLine();
      std::printf("streaming: first buffer switch %.0f ms after the start\n",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - programStart).count());
      std::fflush(stdout);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (interrupted || (seconds > 0 && elapsed >= seconds)) break;
    host.pumpMessages();
    std::string error;
    static std::string lastError;
    if (host.serviceResetRequest(&error) && error != lastError) {
      if (!error.empty()) {
        endStatusLine();
        std::fprintf(stderr, "reset: %s\n", error.c_str());
      }
      lastError = error;
    }
    if (statusLine && std::chrono::steady_clock::now() >= nextStatus) {
      const HostCounters& counters = host.counters();
      std::fprintf(stderr, "\r%7.1f s  %d frames at %.0f Hz  switches %llu  late wakes %llu  resets %llu  last message %d ",
                   elapsed, host.bufferSize(), host.rate(), static_cast<unsigned long long>(counters.switches.load()),
                   static_cast<unsigned long long>(counters.lateWakes.load()),
                   static_cast<unsigned long long>(counters.resets.load()), counters.lastSelector.load());
      std::fflush(stderr);
      statusOpen = true;
      nextStatus += std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  endStatusLine();
}

// The sample index of the first input frame in [from, to) at least half of a pulse's level, or -1.
int64_t findPulse(const std::vector<int32_t>& recording, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    if (std::abs(static_cast<int64_t>(recording[2 * i])) >= (int64_t{1} << 29)) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"An ASIO host: lists, streams through and measures a registered ASIO driver."};
  app.require_subcommand(1);
  std::string runtime, driverName;
  app.add_option("--runtime", runtime, "the machine's runtime folder");
  app.add_option("--driver", driverName, "the registered driver's name (default: the first)");

  app.add_subcommand("list", "show the driver's channels, rates, buffer sizes and latencies");
  auto* stream = app.add_subcommand("stream", "play a sine or a file and record the inputs");
  int32_t bufferSize = 0;
  double rate = 48000, seconds = 0, sine = 1000, level = 0.5;
  std::string playFile, recordFile;
  stream->add_option("--buffer", bufferSize, "frames per buffer (default: the driver's preferred size)");
  stream->add_option("--rate", rate, "sample rate in Hz");
  stream->add_option("--seconds", seconds, "how long (default: until Ctrl-C)");
  stream->add_option("--sine", sine, "sine frequency in Hz when no file is played");
  stream->add_option("--level", level, "sine level, 0 to 1")->check(CLI::Range(0.0, 1.0));
  stream->add_option("--play", playFile, "a sound file to play (looped)");
  stream->add_option("--record", recordFile, "record the two inputs into this WAV file");
  auto* latency = app.add_subcommand("latency", "measure the round trip through the loopback cable");
  std::vector<int32_t> latencySizes = {32, 64, 256, 1024};
  latency->add_option("--buffers", latencySizes, "buffer sizes to measure");
  latency->add_option("--rate", rate, "sample rate in Hz");
  int32_t cableDelay = 0;
  latency->add_option("--cable-delay", cableDelay, "frames the loopback cable itself delays, taken off the measured")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  const MachineFolders folders = ResolveMachineFolders({}, runtime);
  setNamedPipeFolder(folders.runtime + "/pipes");
  std::shared_ptr<SocketTransport> transport;
  if (!NT_SUCCESS(SocketTransport::connect(folders.kernelSocket(), &transport, std::chrono::seconds(10)))) {
    std::fprintf(stderr, "pellox-asiohost: no machine is running (nothing listens on %s)\n",
                 folders.kernelSocket().c_str());
    return 1;
  }
  KernelTransportScope useTransport(transport);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  AsioHost host;
  std::string error;
  if (!host.load(driverName, &error)) {
    std::fprintf(stderr, "pellox-asiohost: %s\n", error.c_str());
    return 1;
  }
  if (app.got_subcommand("list")) {
    printFacts(host.facts());
    return 0;
  }

  if (app.got_subcommand("stream")) {
    if (bufferSize == 0) bufferSize = host.facts().preferredSize;
    const uint64_t recordFrames = recordFile.empty() ? 0 : static_cast<uint64_t>(std::max(seconds, 1.0) * rate) + 4096;
    StreamAudio audio(recordFrames);
    if (!playFile.empty()) {
      std::vector<int32_t> frames;
      if (!ReadSoundFile(playFile, static_cast<uint32_t>(rate), &frames, &error)) {
        std::fprintf(stderr, "pellox-asiohost: %s\n", error.c_str());
        return 1;
      }
      audio.playFrames(std::move(frames));
    } else {
      audio.playSine(sine, rate, level);
    }
    if (!host.start(bufferSize, rate, &audio, &error)) {
      std::fprintf(stderr, "pellox-asiohost: %s\n", error.c_str());
      return 1;
    }
    runFor(host, seconds, true);
    host.stop();
    const HostCounters& counters = host.counters();
    std::printf("switches %llu, late wakes %llu, resets %llu; %llu since the last start, at %d frames and %.0f Hz\n",
                static_cast<unsigned long long>(counters.switches.load()),
                static_cast<unsigned long long>(counters.lateWakes.load()),
                static_cast<unsigned long long>(counters.resets.load()),
                static_cast<unsigned long long>(counters.switchesSinceStart.load()), host.bufferSize(), host.rate());
    if (!recordFile.empty() &&
        !WriteRecording(recordFile, audio.recording(), audio.framesRecorded(), static_cast<int>(rate), &error)) {
      std::fprintf(stderr, "pellox-asiohost: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  // latency: a pulse every quarter of a second from half a second in, each found again in the
  // recording of the inputs within its quarter; the median of those found is the figure (a late
  // wake of a loaded machine may lose one).
  std::printf("%8s %12s %12s %12s %8s\n", "frames", "measured", "reported", "difference", "pulses");
  constexpr int kPulses = 5;
  for (int32_t size : latencySizes) {
    const auto first = static_cast<uint64_t>(rate / 2), spacing = static_cast<uint64_t>(rate / 4);
    StreamAudio audio(first + (kPulses + 1) * spacing);
    audio.playPulses(first, spacing);
    if (!host.start(size, rate, &audio, &error)) {
      std::fprintf(stderr, "pellox-asiohost: %s\n", error.c_str());
      return 1;
    }
    runFor(host, 0.5 + 0.25 * (kPulses + 1) + 0.25, false);
    const DriverFacts facts = host.facts();
    host.stop();
    std::vector<int64_t> delays;
    for (int k = 0; k < kPulses; ++k) {
      const uint64_t pulse = first + k * spacing;
      const int64_t found = findPulse(audio.recording(), pulse, std::min(pulse + spacing, audio.framesRecorded()));
      if (found >= 0) delays.push_back(found - static_cast<int64_t>(pulse) - cableDelay);
    }
    const int32_t reported = facts.inputLatency + facts.outputLatency;
    if (delays.empty()) {
      std::printf("%8d %12s %12d %12s %8d\n", size, "not found", reported, "", 0);
      continue;
    }
    std::sort(delays.begin(), delays.end());
    const int64_t measured = delays[delays.size() / 2];
    std::printf("%8d %12lld %12d %12lld %5zu/%d\n", size, static_cast<long long>(measured), reported,
                static_cast<long long>(reported - measured), delays.size(), kPulses);
  }
  return 0;
}
