// Programs on ALSA against a machine started as a user starts it: aplay and arecord through the
// plugin (pointed at the built plugin by ALSA_CONFIG_PATH, nothing installed), and alsa-lib used
// directly for what those programs do not show.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/host/machine_control_server.h"
#include "machine/tests/child_process.h"
#include "machine/tests/sequence_wav.h"

namespace {

using namespace std::chrono_literals;

class AlsaPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/pellox-alsa-XXXXXX";
    top_ = mkdtemp(pattern);
    StartMachine();
    Command({{"command", "plug"}});
    const std::string config = top_ + "/asound.conf";
    std::ofstream(config) << "pcm_type.pellox { lib \"" PELLOX_ALSA_PLUGIN_PATH "\" }\n"
                          << "pcm.pellox_raw { type pellox runtime \"" << runtime() << "\" }\n"
                          << "pcm.pellox { type plug slave.pcm \"pellox_raw\" }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    snd_config_update_free_global();
  }

  void TearDown() override {
    StopMachine();
    std::filesystem::remove_all(top_);
  }

  std::string runtime() const { return top_ + "/run"; }

  void StartMachine() {
    // The host controller's clock runs real-time where it may (root), so a loaded machine misses
    // no USB frame.
    ChildProcess start({PELLOX_MACHINE_PATH, "--state", top_ + "/state", "--runtime", runtime(), "start", "--driver",
                        PELLOX_USBDRV_PATH},
                       true);
    std::string line;
    for (line = start.readLine(); !line.empty() && line.find("Machine running") == std::string::npos;) {
      line = start.readLine();
    }
    EXPECT_EQ(start.wait(), 0) << line;
    std::ifstream(runtime() + "/machine.pid") >> daemon_;
  }

  void StopMachine() {
    if (daemon_ <= 0) return;
    ChildProcess({PELLOX_MACHINE_PATH, "--runtime", runtime(), "stop"}).wait();
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  nlohmann::json Command(const nlohmann::json& request) const {
    nlohmann::json answer;
    std::string error;
    EXPECT_TRUE(SendMachineCommand(runtime() + "/machine.sock", request, &answer, &error)) << error;
    EXPECT_TRUE(answer.value("ok", false)) << request.dump() << " -> " << answer.dump();
    return answer;
  }

  void AwaitStreams(size_t count) const {
    for (int tries = 0; tries < 500 && Command({{"command", "status"}})["status"]["audioStreams"].size() != count;
         ++tries) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // aplay or arecord with its output and errors in one stream of lines; the plugin carries the
  // sanitizers in their build, whose runtime must then come first in the program.
  static ChildProcess AlsaProgram(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"/usr/bin/env"};
#ifdef PELLOX_SANITIZER_RUNTIME
    all.insert(all.end(), {"LD_PRELOAD=" PELLOX_SANITIZER_RUNTIME, "ASAN_OPTIONS=detect_leaks=0"});
#endif
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ChildProcess(all, true);
  }

  static std::string AllLines(ChildProcess& program) {
    std::string said;
    for (std::string line = program.readLine(); !line.empty(); line = program.readLine()) said += line + "\n";
    return said;
  }

  std::string top_;
  pid_t daemon_ = -1;
};

}  // namespace

// aplay plays a file through the plugin while arecord records the device's input through it, the
// output wired to the input: every frame heard is the file's next one. On real time a loaded
// machine drops a packet now and then (or aplay underruns and recovers); such gaps are counted and
// may not add up to more than a twentieth of the file.
TEST_F(AlsaPluginTest, AplayIsRecordedBackByArecordThroughTheLoopbackCable) {
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 960}});
  const std::string played = top_ + "/played.wav";
  const std::string recorded = top_ + "/recorded.wav";
  const std::vector<int16_t> sequence = WriteSequenceWav(played, 48000, 2, 24000);
  ChildProcess recorder =
      AlsaProgram({"arecord", "-q", "-D", "pellox", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "2", recorded});
  AwaitStreams(1);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string playerSaid = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << playerSaid;
  const std::string recorderSaid = AllLines(recorder);
  EXPECT_EQ(recorder.wait(), 0) << recorderSaid;

  int rate = 0;
  const std::vector<int16_t> recording = ReadWav<int16_t>(recorded, &rate);
  EXPECT_EQ(rate, 48000);
  const size_t fileFrames = sequence.size() / 2;
  size_t at = 0, lostFrames = 0, heard = 0;
  for (size_t frame = 0; 2 * frame + 1 < recording.size() && at < fileFrames; ++frame) {
    const int16_t left = recording[2 * frame], right = recording[2 * frame + 1];
    // The file has no zero sample: a silent frame is the path's.
    if (left == 0 && right == 0) continue;
    ++heard;
    size_t next = at;
    while (next < fileFrames && (sequence[2 * next] != left || sequence[2 * next + 1] != right)) ++next;
    ASSERT_LT(next, fileFrames) << "a frame of the recording that is not the file's next, after file frame " << at;
    lostFrames += next - at;
    at = next + 1;
  }
  lostFrames += fileFrames - at;
  EXPECT_LE(lostFrames, fileFrames / 20) << "the path lost " << lostFrames << " frames of the file";
  RecordProperty("lost_frames", static_cast<int>(lostFrames));
}

// ALSA's plug layer converts what the device does not take: a mono 44.1 kHz file plays.
TEST_F(AlsaPluginTest, AMono44100FilePlaysThroughThePlugLayer) {
  const std::string played = top_ + "/mono.wav";
  WriteSequenceWav(played, 44100, 1, 4410);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string said = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << said;
}

TEST_F(AlsaPluginTest, NoMachineIsSaidClearly) {
  StopMachine();
  const std::string played = top_ + "/short.wav";
  WriteSequenceWav(played, 48000, 2, 480);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string said = AllLines(player);
  EXPECT_NE(player.wait(), 0);
  EXPECT_NE(said.find("no machine is running"), std::string::npos) << said;
}

// What a program that never blocks does: it writes until the ring is full, waits on the poll
// descriptors, sees the delay it queued, and after it stopped feeding gets an underrun that a
// prepare recovers.
TEST_F(AlsaPluginTest, NonBlockingPlaybackWaitsOnPollAndRecoversFromAnUnderrun) {
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "pellox_raw", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 100000), 0);
  std::vector<int16_t> chunk(2 * 480, 1000);
  snd_pcm_sframes_t written = 0;
  while ((written = snd_pcm_writei(pcm, chunk.data(), 480)) > 0) {
  }
  EXPECT_EQ(written, -EAGAIN);
  snd_pcm_sframes_t delay = 0;
  EXPECT_EQ(snd_pcm_delay(pcm, &delay), 0);
  EXPECT_GT(delay, 0);
  EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);

  // Room comes as the device plays, and poll says so.
  const int count = snd_pcm_poll_descriptors_count(pcm);
  ASSERT_GE(count, 1);
  std::vector<pollfd> descriptors(static_cast<size_t>(count));
  ASSERT_EQ(snd_pcm_poll_descriptors(pcm, descriptors.data(), static_cast<unsigned>(count)), count);
  unsigned short events = 0;
  for (int wakes = 0; wakes < 200 && (events & POLLOUT) == 0; ++wakes) {
    ASSERT_GT(poll(descriptors.data(), descriptors.size(), 5000), 0);
    ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, descriptors.data(), static_cast<unsigned>(count), &events), 0);
  }
  EXPECT_NE(events & POLLOUT, 0);
  EXPECT_GT(snd_pcm_writei(pcm, chunk.data(), 480), 0);

  // Unfed, the ring runs dry.
  snd_pcm_sframes_t result = 0;
  for (int tries = 0; tries < 300 && (result = snd_pcm_avail_update(pcm)) >= 0; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, -EPIPE);
  EXPECT_EQ(snd_pcm_writei(pcm, chunk.data(), 480), -EPIPE);
  EXPECT_EQ(snd_pcm_prepare(pcm), 0);
  EXPECT_EQ(snd_pcm_writei(pcm, chunk.data(), 480), 480);
  snd_pcm_close(pcm);
}
