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
  static HostSummary Finish(ChildProcess& host) {
    HostSummary summary;
    for (std::string line = host.readLine(30s); !line.empty(); line = host.readLine(30s)) {
      summary.said += line + "\n";
      unsigned long long switches = 0, late = 0, resets = 0;
      if (std::sscanf(line.c_str(), "switches %llu, late wakes %llu, resets %llu", &switches, &late, &resets) == 3) {
        summary.switches = switches;
        summary.lateWakes = late;
        summary.resets = resets;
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
                               "rates: 44100 48000 96000", "latencies: input 864, output 1216 frames"}) {
    EXPECT_NE(summary.said.find(expected), std::string::npos) << expected << " in\n" << summary.said;
  }
}

TEST_F(AsioHostSystemTest, ASineStreamedOutComesBackWholeThroughTheLoopbackCable) {
  struct Case {
    int buffer;
    int rate;
  };
  for (const Case c : {Case{32, 48000}, Case{64, 48000}, Case{256, 48000}, Case{32, 96000}, Case{64, 96000},
                       Case{256, 96000}}) {
    SCOPED_TRACE(std::to_string(c.buffer) + " frames at " + std::to_string(c.rate) + " Hz");
    const std::string recording = top_ + "/sine.wav";
    std::unique_ptr<ChildProcess> host = Host({"stream", "--buffer", std::to_string(c.buffer), "--rate",
                                               std::to_string(c.rate), "--seconds", "2", "--sine", "997", "--record",
                                               recording});
    const uint64_t missedBefore = MissedUsbFrames();
    WaitUntilPlaying();
    FreshCable();
    const HostSummary summary = Finish(*host);
    ASSERT_EQ(summary.exitCode, 0) << summary.said;
    // Two seconds of buffers, less what the start takes.
    EXPECT_GT(summary.switches, static_cast<uint64_t>(1.5 * c.rate / c.buffer)) << summary.said;
    int rate = 0;
    const std::vector<int32_t> samples = ReadWav<int32_t>(recording, &rate);
    const SineCheck check = CheckSine(samples, 997, c.rate);
    EXPECT_EQ(rate, c.rate);
    EXPECT_LT(check.firstSound + c.rate / 2, samples.size() / 2) << "the sine came back, for half a second at least";
    const uint64_t missed = MissedUsbFrames() - missedBefore;
    // A gap in the path breaks the sine twice (where it stops and where it goes on); a missed
    // USB frame of a loaded machine is one. At most one in twenty buffers may break.
    const size_t buffers = static_cast<size_t>(2 * c.rate / c.buffer);
    EXPECT_LE(check.breaks, 2 + buffers / 20) << summary.said;
    std::printf("%d frames at %d Hz: %zu breaks, %zu silent frames in the sine, %llu late wakes, %llu USB frames missed\n",
                c.buffer, c.rate, check.breaks, check.silentFrames, static_cast<unsigned long long>(summary.lateWakes),
                static_cast<unsigned long long>(missed));
  }
}

TEST_F(AsioHostSystemTest, AHostKilledMidStreamLeavesTheDeviceToTheNextAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<ChildProcess> killed = Host({"stream", "--buffer", "64"});
    std::this_thread::sleep_for(300ms);
    killed->killNow();
    killed->wait();
    const auto before = std::chrono::steady_clock::now();
    std::unique_ptr<ChildProcess> next = Host({"stream", "--buffer", "64", "--seconds", "0.3"});
    const HostSummary summary = Finish(*next);
    EXPECT_EQ(summary.exitCode, 0) << summary.said;
    EXPECT_GT(summary.switches, 50u) << summary.said;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }
}

TEST_F(AsioHostSystemTest, ThePanelsBufferSizeMessageResetsTheHostWhichStreamsOnAtTheNewSize) {
  std::unique_ptr<ChildProcess> host = Host({"stream", "--buffer", "256", "--seconds", "3"});
  std::this_thread::sleep_for(1s);
  SendPanelMessage("lc128");
  const HostSummary summary = Finish(*host);
  EXPECT_EQ(summary.exitCode, 0) << summary.said;
  EXPECT_EQ(summary.resets, 1u) << summary.said;
  EXPECT_NE(summary.said.rfind("128 frames at 48000 Hz"), std::string::npos) << summary.said;
}

TEST_F(AsioHostSystemTest, AnUnplugAsksTheHostToResetAndAfterTheReplugItStreamsAgain) {
  const std::string recording = top_ + "/replug.wav";
  std::unique_ptr<ChildProcess> host =
      Host({"stream", "--buffer", "128", "--seconds", "5", "--sine", "997", "--record", recording});
  std::this_thread::sleep_for(1s);
  Command({{"command", "unplug"}});
  std::this_thread::sleep_for(1s);
  Command({{"command", "plug"}});
  WaitUntilPlaying();
  FreshCable();
  const HostSummary summary = Finish(*host);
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
