// Programs on ALSA against a machine started as a user starts it: aplay and arecord through the
// plugin (pointed at the built plugin by ALSA_CONFIG_PATH, nothing installed), and alsa-lib used
// directly for what those programs do not show.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/tests/child_process.h"
#include "machine/tests/machine_daemon_test.h"
#include "machine/tests/sequence_wav.h"

namespace {

using namespace std::chrono_literals;

// How far `count` samples are a sine of `cyclesPerSample` (any phase and offset), in dB of the
// fitted sine over what it leaves. The block must hold whole cycles, where sine, cosine and the
// offset are orthogonal and the fit is three sums.
double SineFitDb(const double* samples, size_t count, double cyclesPerSample) {
  double sine = 0, cosine = 0, offset = 0;
  for (size_t n = 0; n < count; ++n) {
    sine += samples[n] * std::sin(2 * M_PI * cyclesPerSample * n);
    cosine += samples[n] * std::cos(2 * M_PI * cyclesPerSample * n);
    offset += samples[n];
  }
  sine *= 2.0 / count;
  cosine *= 2.0 / count;
  offset /= count;
  double fitted = 0, left = 0;
  for (size_t n = 0; n < count; ++n) {
    const double fit =
        sine * std::sin(2 * M_PI * cyclesPerSample * n) + cosine * std::cos(2 * M_PI * cyclesPerSample * n);
    fitted += fit * fit;
    left += (samples[n] - offset - fit) * (samples[n] - offset - fit);
  }
  return 10 * std::log10(fitted / std::max(left, 1e-9));
}

class AlsaPluginTest : public MachineDaemonTest {
 protected:
  void SetUp() override {
    MachineDaemonTest::SetUp();
    StartMachine(false, true);
    Command({{"command", "plug"}});
    const std::string config = top_ + "/asound.conf";
    std::ofstream(config) << "pcm_type.pellox { lib \"" PELLOX_ALSA_PLUGIN_PATH "\" }\n"
                          << "pcm.pellox_raw { type pellox runtime \"" << runtime() << "\" }\n"
                          << "pcm.pellox { type plug slave.pcm \"pellox_raw\" }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    snd_config_update_free_global();
  }

  void SetDeviceRate(int rate) {
    ChildProcess client = Client("set-rate", std::to_string(rate));
    EXPECT_EQ(client.readLine(), "rate " + std::to_string(rate));
    EXPECT_EQ(client.wait(), 0);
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

  // arecord with no length, stopped as a user stops it (Ctrl-C) by StopRecording: a player that
  // starts late on a loaded machine is still recorded whole.
  static ChildProcess StartRecording(int rate, const std::string& file) {
    return AlsaProgram({"arecord", "-q", "-D", "pellox", "-f", "S16_LE", "-c", "2", "-r", std::to_string(rate), file});
  }

  // Once the device's input has run on for a fifth of a second past the player's end, whatever
  // the player sent has come back through the cable.
  void StopRecording(ChildProcess& recorder, int rate) {
    AwaitCaptureFrames(static_cast<uint64_t>(rate / 5));
    kill(recorder.pid(), SIGINT);
    const std::string said = AllLines(recorder);
    recorder.wait();  // arecord stopped by a signal ends with 1, its file closed whole
    EXPECT_EQ(said, "");
  }

  static std::string AllLines(ChildProcess& program) {
    std::string said;
    for (std::string line = program.readLine(); !line.empty(); line = program.readLine()) said += line + "\n";
    return said;
  }

};

}  // namespace

class AlsaLoopbackTest : public AlsaPluginTest, public testing::WithParamInterface<int> {};

// aplay plays a file through the plugin while arecord records the device's input through it, the
// output wired to the input, at each of the device's rates: every frame heard is the file's next
// one. On real time a loaded machine drops a packet now and then (or aplay underruns and
// recovers); such gaps are counted and may not add up to more than a twentieth of the file.
TEST_P(AlsaLoopbackTest, AplayIsRecordedBackByArecord) {
  const int rate = GetParam();
  if (rate != 48000) SetDeviceRate(rate);
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", rate / 50}});
  const std::string played = top_ + "/played.wav";
  const std::string recorded = top_ + "/recorded.wav";
  const std::vector<int16_t> sequence = WriteSequenceWav(played, rate, 2, rate / 2);
  ChildProcess recorder = StartRecording(rate, recorded);
  AwaitStreams(1);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string playerSaid = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << playerSaid;
  StopRecording(recorder, rate);

  int recordedRate = 0;
  const std::vector<int16_t> recording = ReadWav<int16_t>(recorded, &recordedRate);
  EXPECT_EQ(recordedRate, rate);
  const SequenceHeard heard = MatchSequence(sequence, recording);
  EXPECT_LE(heard.lostFrames, sequence.size() / 2 / 20) << "the path lost " << heard.lostFrames << " frames of the file";
  RecordProperty("lost_frames", static_cast<int>(heard.lostFrames));
}

INSTANTIATE_TEST_SUITE_P(Rates, AlsaLoopbackTest, testing::Values(44100, 48000, 96000));

// Two programs play at once, mixed by the engine: one plays the sequence, the other silence
// beside it, and the recording is the sequence, unchanged by its company.
TEST_F(AlsaPluginTest, TwoProgramsPlayAtOnce) {
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 960}});
  const std::string played = top_ + "/played.wav";
  const std::string silence = top_ + "/silence.wav";
  const std::string recorded = top_ + "/recorded.wav";
  const std::vector<int16_t> sequence = WriteSequenceWav(played, 48000, 2, 24000);
  WriteWav16(silence, 48000, 2, std::vector<int16_t>(2 * 48000, 0));
  ChildProcess recorder = StartRecording(48000, recorded);
  AwaitStreams(1);
  ChildProcess quiet = AlsaProgram({"aplay", "-q", "-D", "pellox", silence});
  AwaitStreams(2);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string playerSaid = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << playerSaid;
  const std::string quietSaid = AllLines(quiet);
  EXPECT_EQ(quiet.wait(), 0) << quietSaid;
  StopRecording(recorder, 48000);

  int rate = 0;
  const SequenceHeard heard = MatchSequence(sequence, ReadWav<int16_t>(recorded, &rate));
  EXPECT_LE(heard.lostFrames, sequence.size() / 2 / 20) << "the path lost " << heard.lostFrames << " frames of the file";
}

// A 44.1 kHz file on a 48 kHz device: ALSA's plug layer resamples it on the way in, and what comes
// back through the cable is the file's 1 kHz sine at 48 kHz. Each 10 ms of the recording is fitted
// with a 1 kHz sine; what the fit leaves is the resampler's error, which for a linear
// interpolator at this frequency is about -52 dB (half of (pi f / rate) squared), so 40 dB of
// signal to error is asked of each block. A block with a gap in it fails that by far; as above,
// gaps may touch no more than a twentieth of the blocks.
TEST_F(AlsaPluginTest, A44100SineOnA48000DeviceComesBackAsTheSameSine) {
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 960}});
  const std::string played = top_ + "/sine.wav";
  const std::string recorded = top_ + "/recorded.wav";
  WriteSineWav(played, 44100, 1000.0, 44100);
  ChildProcess recorder = StartRecording(48000, recorded);
  AwaitStreams(1);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  const std::string playerSaid = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << playerSaid;
  StopRecording(recorder, 48000);

  int rate = 0;
  const std::vector<int16_t> recording = ReadWav<int16_t>(recorded, &rate);
  ASSERT_EQ(rate, 48000);
  std::vector<double> left;
  for (size_t sample = 0; sample < recording.size(); sample += 2) left.push_back(recording[sample]);
  const auto onset = std::find_if(left.begin(), left.end(), [](double value) { return std::abs(value) > 1000; });
  ASSERT_NE(onset, left.end()) << "the sine never came back";
  // From 50 ms after the onset (the resampler's start) to 50 ms before the file's end.
  constexpr size_t kBlock = 480;
  const size_t first = static_cast<size_t>(onset - left.begin()) + 2400;
  size_t blocks = 0, poorBlocks = 0;
  double worstGoodDb = 1000;
  for (size_t at = first; at + kBlock <= first + 48000 - 4800 && at + kBlock <= left.size(); at += kBlock) {
    const double db = SineFitDb(left.data() + at, kBlock, 1000.0 / 48000);
    ++blocks;
    if (db < 40) ++poorBlocks;
    else worstGoodDb = std::min(worstGoodDb, db);
  }
  EXPECT_GE(blocks, 80u);
  EXPECT_LE(poorBlocks, blocks / 20) << poorBlocks << " of " << blocks << " blocks are not the sine";
  RecordProperty("worst_block_snr_db", static_cast<int>(worstGoodDb));
}

// The device pulled while aplay plays: the stream waits for it, as an ALSA program's blocking
// write waits for a device that stalls, the machine carries on, and once the device is back the
// same aplay plays on to the end of its file.
TEST_F(AlsaPluginTest, AplayWaitsThroughAnUnplugAndPlaysOnAfterTheReplug) {
  const std::string played = top_ + "/long.wav";
  WriteSequenceWav(played, 48000, 2, 48000 * 2);
  ChildProcess player = AlsaProgram({"aplay", "-q", "-D", "pellox", played});
  AwaitStreams(1);
  std::this_thread::sleep_for(300ms);
  Command({{"command", "unplug"}});
  nlohmann::json streams = AudioStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["state"], "waiting for the device");
  const uint64_t positionAtUnplug = streams[0]["position"];
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AudioStreams()[0]["position"], positionAtUnplug) << "nothing plays without a device";
  Command({{"command", "plug"}});
  const std::string said = AllLines(player);
  EXPECT_EQ(player.wait(), 0) << said;

  const std::string shortFile = top_ + "/short.wav";
  WriteSequenceWav(shortFile, 48000, 2, 4800);
  ChildProcess next = AlsaProgram({"aplay", "-q", "-D", "pellox", shortFile});
  const std::string nextSaid = AllLines(next);
  EXPECT_EQ(next.wait(), 0) << nextSaid;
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

// A recorder that never blocks, in 32-bit samples: nothing to read before a period came (-EAGAIN),
// poll says when one did, and what it reads is the device's tone in 24 bits at the top of each
// sample.
TEST_F(AlsaPluginTest, NonBlockingCaptureIn32BitsReadsTheTone) {
  Command({{"command", "source"}, {"kind", "tone"}, {"frequency", 1000}, {"level", -6}});
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "pellox_raw", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S32_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 100000), 0);
  ASSERT_EQ(snd_pcm_start(pcm), 0);
  std::vector<int32_t> frames(2 * 4800);
  EXPECT_EQ(snd_pcm_readi(pcm, frames.data(), 4800), -EAGAIN) << "nothing is there before the first period";

  const int count = snd_pcm_poll_descriptors_count(pcm);
  ASSERT_GE(count, 1);
  std::vector<pollfd> descriptors(static_cast<size_t>(count));
  ASSERT_EQ(snd_pcm_poll_descriptors(pcm, descriptors.data(), static_cast<unsigned>(count)), count);
  size_t got = 0;
  for (int wakes = 0; wakes < 500 && got < 4800; ++wakes) {
    ASSERT_GT(poll(descriptors.data(), descriptors.size(), 5000), 0);
    unsigned short events = 0;
    ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, descriptors.data(), static_cast<unsigned>(count), &events), 0);
    if ((events & POLLIN) == 0) continue;
    const snd_pcm_sframes_t read = snd_pcm_readi(pcm, frames.data() + 2 * got, 4800 - got);
    ASSERT_GT(read, 0);
    got += static_cast<size_t>(read);
  }
  ASSERT_EQ(got, 4800u);
  snd_pcm_close(pcm);

  int32_t peak = 0;
  for (int32_t sample : frames) {
    ASSERT_EQ(sample & 0xFF, 0) << "24 bits at the top";
    peak = std::max(peak, std::abs(sample));
  }
  // -6 dBFS: half of full scale (a 1 kHz wave sampled at 48 kHz comes within 0.3% of its peak).
  EXPECT_NEAR(peak / 2147483648.0, 0.5, 0.02);
}
