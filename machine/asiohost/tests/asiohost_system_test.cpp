// pellox-asiohost against a running machine, across processes, as a user runs an ASIO host: the
// driver found through its registration, a sine streamed out through the device's loopback cable
// and recorded back, the panel's messages on the pipe, a pulled cable, and hosts killed mid-stream.
// The machine runs on real time; a loaded machine misses a USB frame now and then, so gaps are
// counted and bounded rather than forbidden (as the machine's own loopback test does).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "formats/interface_ids.h"
#include "machine/tests/child_process.h"
#include "machine/tests/machine_daemon_test.h"
#include "machine/tests/sequence_wav.h"
#include "platform/com/registration.h"
#include "platform/win32/files.h"
#include "platform/win32/named_pipes.h"

namespace {

using namespace std::chrono_literals;

struct HostSummary {
  int exitCode = -1;
  uint64_t switches = 0;
  uint64_t lateWakes = 0;
  uint64_t resets = 0;
  uint64_t switchesSinceStart = 0;  // since its last (re)start
  int bufferSize = 0;               // at its end
  double rate = 0;
  std::string said;  // everything it printed
};

class AsioHostSystemTest : public MachineDaemonTest {
 protected:
  void SetUp() override {
    MachineDaemonTest::SetUp();
    StartMachine(false, true);
    Command({{"command", "plug"}});

    Registration registration;
    registration.addServer(CLSID_PELLOX_ASIO, PELLOX_ASIO_MODULE);
    registration.addAsioDriver({"Pellox USB", CLSID_PELLOX_ASIO, "TALVOR Pellox ASIO DRIVER"});
    std::string error;
    ASSERT_TRUE(WriteRegistration(top_ + "/registration.ini", registration, &error)) << error;
    setenv("PELLOX_COM_REGISTRATION", (top_ + "/registration.ini").c_str(), 1);
    setNamedPipeFolder(runtime() + "/pipes");
  }
  void TearDown() override {
    StopMachine();
    unsetenv("PELLOX_COM_REGISTRATION");
    setNamedPipeFolder({});
    MachineDaemonTest::TearDown();
  }

  // The loopback cable, plugged anew while the host plays: its ends count from now. (Plugged while
  // nothing played, its input end ran ahead of the output for good and heard only silence.) The
  // input end lags 20 ms, so that it never runs ahead of the output on real time.
  void FreshCable() const { Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 960}}); }
  // Waits (at most 10 s) until the device's output is no longer silent: the host plays.
  void WaitUntilPlaying() const {
    for (int tries = 0; tries < 1000; ++tries) {
      const nlohmann::json driver = Command({{"command", "status"}})["status"]["driver"];
      if (driver.is_object() && driver["outputPeak"][0].get<int>() > 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the host never played";
  }
  uint64_t MissedUsbFrames() const {
    const nlohmann::json status = Command({{"command", "status"}})["status"];
    return status.value("missedPlaybackFrames", uint64_t{0}) + status.value("missedCaptureFrames", uint64_t{0});
  }
  std::unique_ptr<ChildProcess> Host(std::vector<std::string> arguments) const {
    std::vector<std::string> all = {PELLOX_ASIOHOST_PATH, "--runtime", runtime()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(all, true);
  }
  // Reads the host's lines until one holds `text` (empty: it ended or nothing came for 20 s);
  // what it read is added to *said.
  static std::string AwaitLine(ChildProcess& host, const std::string& text, std::string* said) {
    for (std::string line = host.readLine(); !line.empty(); line = host.readLine()) {
      *said += line + "\n";
      if (line.find(text) != std::string::npos) return line.substr(line.find(text));
    }
    return {};
  }
  // Waits until the host made its first buffer switch; the time it says that took since it
  // started, in ms (negative when it never switched).
  static double AwaitFirstSwitch(ChildProcess& host, std::string* said) {
    const std::string line = AwaitLine(host, "streaming: first buffer switch", said);
    double ms = -1;
    if (line.empty() || std::sscanf(line.c_str(), "streaming: first buffer switch %lf ms", &ms) != 1) return -1;
    return ms;
  }
  nlohmann::json KernelResources() const { return Command({{"command", "resources"}})["resources"]; }
  static HostSummary Finish(ChildProcess& host, std::string said = {}) {
    HostSummary summary;
    summary.said = std::move(said);
    for (std::string line = host.readLine(30s); !line.empty(); line = host.readLine(30s)) {
      summary.said += line + "\n";
      unsigned long long switches = 0, late = 0, resets = 0, sinceStart = 0;
      int frames = 0;
      double rate = 0;
      if (std::sscanf(line.c_str(),
                      "switches %llu, late wakes %llu, resets %llu; %llu since the last start, at %d frames and %lf Hz",
                      &switches, &late, &resets, &sinceStart, &frames, &rate) == 6) {
        summary.switches = switches;
        summary.lateWakes = late;
        summary.resets = resets;
        summary.switchesSinceStart = sinceStart;
        summary.bufferSize = frames;
        summary.rate = rate;
      }
    }
    summary.exitCode = host.wait();
    return summary;
  }
  // Sends one of the panel's 20-byte messages; the server is between instances now and then.
  static void SendPanelMessage(const char* text) {
    char message[20] = {};
    std::memcpy(message, text, std::strlen(text));
    for (int tries = 0; tries < 500; ++tries) {
      HANDLE pipe = CreateFileA("\\\\.\\pipe\\TALVORPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
      if (pipe != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        const BOOL wrote = WriteFile(pipe, message, sizeof message, &written, nullptr);
        CloseHandle(pipe);
        if (wrote) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pipe server took " << text;
  }

};

// Breaks in a recorded sine: places where a sample does not follow from the two before it (for a
// sine x[n+1] + x[n-1] = 2 cos(w) x[n]), counted once per run of them, from the first sound on.
struct SineCheck {
  size_t firstSound = 0;
  size_t breaks = 0;
  size_t silentFrames = 0;
};

SineCheck CheckSine(const std::vector<int32_t>& samples, double frequency, double rate) {
  SineCheck check;
  std::vector<double> left;
  for (size_t i = 0; i < samples.size(); i += 2) left.push_back(samples[i] / 2147483648.0);
  while (check.firstSound < left.size() && std::abs(left[check.firstSound]) < 0.01) ++check.firstSound;
  const double twiceCos = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  bool inBreak = false;
  for (size_t n = check.firstSound + 2; n + 1 < left.size(); ++n) {
    const bool broken = std::abs(left[n + 1] + left[n - 1] - twiceCos * left[n]) > 2e-3;
    if (broken && !inBreak) ++check.breaks;
    inBreak = broken;
    if (left[n] == 0 && left[n + 1] == 0) ++check.silentFrames;
  }
  return check;
}

TEST_F(AsioHostSystemTest, ListShowsWhatTheRegisteredDriverOffers) {
  std::unique_ptr<ChildProcess> host = Host({"list"});
  const HostSummary summary = Finish(*host);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  for (const char* expected : {"driver: TALVOR Pellox ASIO DRIVER", "channels: 2 in, 2 out", "In TALVOR Pellox USB 1/2:L",
                               "rates: 44100 48000 96000", "latencies: input 304, output 704 frames"}) {
    EXPECT_NE(summary.said.find(expected), std::string::npos) << expected << " in\n" << summary.said;
  }
}

// Two seconds a case here; PELLOX_ASIOHOST_SECONDS=10 makes the longer runs whose figures are
// reported (by hand, one at a time: they hold the machine's real-time clock).
double StreamSeconds() {
  const char* seconds = std::getenv("PELLOX_ASIOHOST_SECONDS");
  return seconds != nullptr && std::atof(seconds) > 0 ? std::atof(seconds) : 2;
}

TEST_F(AsioHostSystemTest, ASineStreamedOutComesBackWholeThroughTheLoopbackCable) {
  const double seconds = StreamSeconds();
  struct Case {
    int buffer;
    int rate;
  };
  for (const Case c : {Case{32, 48000}, Case{64, 48000}, Case{256, 48000}, Case{32, 96000}, Case{64, 96000},
                       Case{256, 96000}}) {
    SCOPED_TRACE(std::to_string(c.buffer) + " frames at " + std::to_string(c.rate) + " Hz");
    const std::string recording = top_ + "/sine.wav";
    std::unique_ptr<ChildProcess> host =
        Host({"stream", "--buffer", std::to_string(c.buffer), "--rate", std::to_string(c.rate), "--seconds",
              std::to_string(seconds), "--sine", "997", "--record", recording});
    const uint64_t missedBefore = MissedUsbFrames();
    WaitUntilPlaying();
    FreshCable();
    const HostSummary summary = Finish(*host);
    ASSERT_EQ(summary.exitCode, 0) << summary.said;
    // The seconds' buffers, less what the start takes.
    EXPECT_GT(summary.switches, static_cast<uint64_t>((seconds - 0.5) * c.rate / c.buffer)) << summary.said;
    int rate = 0;
    const std::vector<int32_t> samples = ReadWav<int32_t>(recording, &rate);
    const SineCheck check = CheckSine(samples, 997, c.rate);
    EXPECT_EQ(rate, c.rate);
    EXPECT_LT(check.firstSound + c.rate / 2, samples.size() / 2) << "the sine came back, for half a second at least";
    const uint64_t missed = MissedUsbFrames() - missedBefore;
    // A gap in the path breaks the sine twice (where it stops and where it goes on); a missed
    // USB frame of a loaded machine is one. At most one in twenty buffers may break.
    const size_t buffers = static_cast<size_t>(seconds * c.rate / c.buffer);
    EXPECT_LE(check.breaks, 2 + buffers / 20) << summary.said;
    std::printf("%d frames at %d Hz: %zu breaks, %zu silent frames in the sine, %llu late wakes, %llu USB frames missed\n",
                c.buffer, c.rate, check.breaks, check.silentFrames, static_cast<unsigned long long>(summary.lateWakes),
                static_cast<unsigned long long>(missed));
  }
}

// The latency mode's pulses, sent out and found again through the cable, against what the driver
// reports. Right after the device's streams restart (the buffer size changes) the two agree to the
// sample; a USB frame a loaded machine misses shifts capture against playback by a millisecond
// for good, which moves the round trip by up to a buffer.
TEST_F(AsioHostSystemTest, TheReportedLatencyIsTheRoundTripMeasuredThroughTheCable) {
  std::string said;
  std::unique_ptr<ChildProcess> host = Host({"latency", "--buffers", "256", "--cable-delay", "960"});
  ASSERT_GE(AwaitFirstSwitch(*host, &said), 0) << said;
  FreshCable();
  int frames = 0, reported = 0;
  long long measured = 0, difference = 0;
  for (std::string line = host->readLine(); !line.empty(); line = host->readLine()) {
    said += line + "\n";
    if (std::sscanf(line.c_str(), "%d %lld %d %lld", &frames, &measured, &reported, &difference) == 4) break;
  }
  EXPECT_EQ(host->wait(), 0) << said;
  ASSERT_EQ(frames, 256) << said;
  EXPECT_EQ(reported, 256 + 48 + 2 * 256 + 4 * 48) << said;
  EXPECT_LE(std::llabs(difference), 256 + 2 * 48) << said;
  std::printf("256 frames at 48000 Hz: round trip measured %lld, reported %d\n", measured, reported);
}

TEST_F(AsioHostSystemTest, AHostKilledMidStreamLeavesTheDeviceToTheNextAtOnceAndNothingBehind) {
  // One host first, so that what the machine makes once for any streaming client is counted in.
  {
    std::unique_ptr<ChildProcess> first = Host({"stream", "--buffer", "64", "--seconds", "0.3"});
    EXPECT_EQ(Finish(*first).exitCode, 0);
  }
  const nlohmann::json before = KernelResources();
  double slowestStart = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string said;
    std::unique_ptr<ChildProcess> killed = Host({"stream", "--buffer", "64"});
    ASSERT_GE(AwaitFirstSwitch(*killed, &said), 0) << said;
    if (round == 0) {
      // What the counts would show left behind: a streaming host holds its event and shared pages.
      const nlohmann::json streaming = KernelResources();
      EXPECT_GT(streaming["eventObjects"], before["eventObjects"]) << streaming.dump();
      EXPECT_GT(streaming["sharedPageAllocations"], before["sharedPageAllocations"]) << streaming.dump();
      EXPECT_GT(streaming["poolBlocks"], before["poolBlocks"]) << streaming.dump();
    }
    killed->killNow();
    killed->wait();
    std::unique_ptr<ChildProcess> next = Host({"stream", "--buffer", "64", "--seconds", "0.3"});
    const double startMs = AwaitFirstSwitch(*next, &said);
    const HostSummary summary = Finish(*next, said);
    EXPECT_GE(startMs, 0) << summary.said;
    EXPECT_EQ(summary.exitCode, 0) << summary.said;
    EXPECT_EQ(summary.resets, 0u) << summary.said;
    EXPECT_GT(summary.switches, 50u) << summary.said;
    slowestStart = std::max(slowestStart, startMs);
  }
  // The last host has ended: its file's cleanup runs as the machine sees it go.
  nlohmann::json after = KernelResources();
  for (int tries = 0; tries < 500 && after != before; ++tries) {
    std::this_thread::sleep_for(10ms);
    after = KernelResources();
  }
  EXPECT_EQ(after, before) << "pool blocks, event objects and shared pages left behind";
  std::printf("20 hosts killed: each next host's first buffer switch at most %.0f ms after its start; kernel %s\n",
              slowestStart, after.dump().c_str());
}

TEST_F(AsioHostSystemTest, ThePanelsRateMessageResetsTheHostWhichStreamsOnAtTheNewRate) {
  std::string said;
  std::unique_ptr<ChildProcess> host = Host({"stream", "--buffer", "64", "--rate", "48000", "--seconds", "4"});
  ASSERT_GE(AwaitFirstSwitch(*host, &said), 0) << said;
  // As the panel does: the device's rate first, then the message to the host.
  EXPECT_EQ(Client("set-rate", "96000").wait(), 0);
  SendPanelMessage("sr96000");
  const HostSummary summary = Finish(*host, said);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  EXPECT_EQ(summary.resets, 1u) << summary.said;
  EXPECT_EQ(summary.rate, 96000) << summary.said;
  EXPECT_EQ(summary.bufferSize, 64) << summary.said;
  // It went on after the restart: a second of buffers at least (the test gives it more than two).
  EXPECT_GT(summary.switchesSinceStart, 96000u / 64) << summary.said;
}

// The amplitude (0 to 1 of full scale) of `frequency` in `frames` frames of the left channel
// from `first` on (a Goertzel filter).
double ToneLevel(const std::vector<int32_t>& stereo, size_t first, size_t frames, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double previous = 0, beforeThat = 0;
  for (size_t i = first; i < first + frames; ++i) {
    const double now = stereo[2 * i] / 2147483648.0 + coefficient * previous - beforeThat;
    beforeThat = previous;
    previous = now;
  }
  const double power = previous * previous + beforeThat * beforeThat - coefficient * previous * beforeThat;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// A program on the operating system's audio path plays beside the ASIO host: the driver sums both
// into the device's output.
TEST_F(AsioHostSystemTest, AnOperatingSystemPlayerBesideTheHostIsMixedWithItAtTheOutput) {
  const std::string dac = top_ + "/dac.wav", played = top_ + "/441.wav";
  WriteSineWav(played, 48000, 441, 48000 * 2);
  Command({{"command", "sink"}, {"kind", "wav"}, {"path", dac}});
  std::string said;
  std::unique_ptr<ChildProcess> host =
      Host({"stream", "--buffer", "64", "--rate", "48000", "--seconds", "4", "--sine", "997", "--level", "0.25"});
  ASSERT_GE(AwaitFirstSwitch(*host, &said), 0) << said;
  ChildProcess player = Machine({"play", played}, true);
  const std::string playerSaid = player.readLine();
  EXPECT_EQ(player.wait(), 0) << playerSaid;
  const HostSummary summary = Finish(*host, said);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  Command({{"command", "sink"}, {"kind", "meter"}});

  int rate = 0;
  const std::vector<int32_t> output = ReadWav<int32_t>(dac, &rate);
  ASSERT_EQ(rate, 48000);
  // Tenths of a second in which both are heard at about their levels (0.25 and 0.5).
  size_t both = 0, hostAlone = 0;
  for (size_t first = 0; first + 4800 <= output.size() / 2; first += 4800) {
    const double host997 = ToneLevel(output, first, 4800, 997, rate), os441 = ToneLevel(output, first, 4800, 441, rate);
    both += host997 > 0.2 && host997 < 0.3 && os441 > 0.45 && os441 < 0.55 ? 1 : 0;
    hostAlone += host997 > 0.2 && os441 < 0.01 ? 1 : 0;
  }
  std::printf("%zu tenths of a second with both sines, %zu with the host's alone\n", both, hostAlone);
  EXPECT_GE(both, 10u) << "of the player's 2 s, both sines together (for a second at least)";
  EXPECT_GE(hostAlone, 5u) << "the host's sine alone before and after";
}

TEST_F(AsioHostSystemTest, ThePanelsBufferSizeMessageResetsTheHostWhichStreamsOnAtTheNewSize) {
  std::string said;
  std::unique_ptr<ChildProcess> host = Host({"stream", "--buffer", "256", "--seconds", "3"});
  ASSERT_GE(AwaitFirstSwitch(*host, &said), 0) << said;
  SendPanelMessage("lc128");
  const HostSummary summary = Finish(*host, said);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  EXPECT_EQ(summary.resets, 1u) << summary.said;
  EXPECT_NE(summary.said.rfind("128 frames at 48000 Hz"), std::string::npos) << summary.said;
}

TEST_F(AsioHostSystemTest, AnUnplugAsksTheHostToResetAndAfterTheReplugItStreamsAgain) {
  const std::string recording = top_ + "/replug.wav";
  std::unique_ptr<ChildProcess> host =
      Host({"stream", "--buffer", "128", "--seconds", "5", "--sine", "997", "--record", recording});
  std::string said;
  ASSERT_GE(AwaitFirstSwitch(*host, &said), 0) << said;
  Command({{"command", "unplug"}});
  std::this_thread::sleep_for(1s);
  Command({{"command", "plug"}});
  WaitUntilPlaying();
  FreshCable();
  const HostSummary summary = Finish(*host, said);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  EXPECT_GE(summary.resets, 1u) << summary.said;
  int rate = 0;
  const std::vector<int32_t> samples = ReadWav<int32_t>(recording, &rate);
  // The recording holds what the switches brought: sound again after the replug.
  size_t soundAtEnd = 0;
  for (size_t i = samples.size() > 2 * 12000 ? samples.size() - 2 * 12000 : 0; i < samples.size(); i += 2) {
    soundAtEnd += std::abs(samples[i]) > (1 << 24) ? 1 : 0;
  }
  EXPECT_GT(soundAtEnd, 1000u) << summary.said;
}

}  // namespace
