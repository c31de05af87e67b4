// Client streams through the system audio engine to the wave filter's pins and back: what the
// client writes is what the miniport's stream reads, what it captures is what the client reads,
// positions and xruns, refusals, a client that goes, and the filter going and coming back.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/audio_engine/tests/engine_fixture.h"
#include "platform/ipc/seqpacket.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"

namespace {

using audio_wire::StreamState;

constexpr uint32_t kPeriod = SystemAudioEngine::kPeriodFrames;
constexpr size_t kPeriodBytes = kPeriod * 4;     // the clients' 16-bit stereo
constexpr size_t kPinPeriodBytes = kPeriod * 8;  // the pins' 32-bit stereo

// The pin's samples from `firstFrame` on.
std::vector<int32_t> PinSamples(const std::vector<uint8_t>& pinBytes, size_t firstFrame, size_t frames) {
  std::vector<int32_t> samples(frames * 2);
  if (pinBytes.size() >= (firstFrame + frames) * 8) std::memcpy(samples.data(), pinBytes.data() + firstFrame * 8, frames * 8);
  return samples;
}

// 16-bit samples as the 32-bit pin carries them.
std::vector<int32_t> Widened(const std::vector<int16_t>& samples) {
  std::vector<int32_t> wide(samples.begin(), samples.end());
  for (int32_t& sample : wide) sample *= 65536;
  return wide;
}

// Frames of 16-bit stereo counting up from `first`.
std::vector<int16_t> Counting(uint32_t frames, int16_t first) {
  std::vector<int16_t> samples(frames * 2);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

TEST_F(AudioEngineTest, PlaybackReachesThePinUnchangedAndReportsItsPosition) {
  std::unique_ptr<AudioStream> stream = Open(Playback16());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->rate(), kTestRate) << "rate 0 asks for the device's";
  EXPECT_EQ(stream->periodFrames(), kPeriod);
  TestWaveStream& pin = *testWave.lastStream;
  EXPECT_FALSE(pin.capture);
  EXPECT_EQ(pin.states.back(), KSSTATE_RUN);

  const std::vector<int16_t> music = Counting(3 * kPeriod, 1);
  ASSERT_EQ(stream->write(music.data(), 3 * kPeriod), long{3 * kPeriod});
  EXPECT_EQ(stream->delay(), 3 * kPeriod);
  // The pin was given its buffers before the client wrote: they play silence first, and come
  // back for the client's frames.
  Serve(PinMixer::kBufferCount);
  EXPECT_EQ(stream->xruns(), 0u) << "the ring ran short only before the client's first frame";
  EXPECT_EQ(stream->delay(), 3 * kPeriod) << "in the pin now";
  EXPECT_EQ(stream->position(), 0u);
  Serve(3);
  ASSERT_EQ(pin.rendered.size(), (PinMixer::kBufferCount + 3) * kPinPeriodBytes);
  EXPECT_TRUE(std::all_of(pin.rendered.begin(), pin.rendered.begin() + PinMixer::kBufferCount * kPinPeriodBytes,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(PinSamples(pin.rendered, PinMixer::kBufferCount * kPeriod, 3 * kPeriod), Widened(music));
  EXPECT_EQ(stream->position(), 3u * kPeriod);
  EXPECT_EQ(stream->delay(), 0u);

  // Meanwhile the ring ran dry after the client started: underruns, said once; the stream goes on.
  EXPECT_EQ(stream->xruns(), 3u);
  EXPECT_EQ(stream->write(music.data(), kPeriod), -EPIPE);
  EXPECT_EQ(stream->write(music.data(), kPeriod), long{kPeriod});

  // A drain lasts until the last frame played and a few periods behind it; once draining, an
  // empty ring is the end, not an underrun.
  std::atomic<bool> drained{false};
  std::thread drainer([&] { drained = stream->drain(); });
  int served = 0;
  for (; !drained && served < 1000; ++served) {
    Serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drainer.join();
  EXPECT_TRUE(drained);
  EXPECT_GE(served, int{AudioStream::kDrainTailPeriods});
  const uint32_t xruns = stream->xruns();
  Serve(2);
  EXPECT_EQ(stream->xruns(), xruns);
}

TEST_F(AudioEngineTest, CaptureDeliversWhatThePinCapturedInOrder) {
  std::unique_ptr<AudioStream> stream = Open(Capture16());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(testWave.lastStream->capture);
  stream->setNonBlocking(true);
  std::vector<uint8_t> got(2 * kPeriodBytes);
  EXPECT_EQ(stream->read(got.data(), 2 * kPeriod), -EAGAIN);
  Serve(2);
  EXPECT_EQ(stream->available(), 2 * kPeriod);
  EXPECT_EQ(stream->position(), 2u * kPeriod);
  ASSERT_EQ(stream->read(got.data(), 2 * kPeriod), long{2 * kPeriod});
  // The pin's 32-bit samples counted up byte by byte; the client has their top halves.
  for (size_t sample = 0; sample < got.size() / 2; ++sample) {
    ASSERT_EQ(got[2 * sample], static_cast<uint8_t>(4 * sample + 2)) << sample;
    ASSERT_EQ(got[2 * sample + 1], static_cast<uint8_t>(4 * sample + 3)) << sample;
  }

  // A client that does not read loses what does not fit, and hears of it.
  Serve(1024 / kPeriod + 1);
  EXPECT_EQ(stream->available(), 1024u);
  EXPECT_EQ(stream->read(got.data(), 1), -EPIPE);
  EXPECT_EQ(stream->read(got.data(), 1), 1);
}

TEST_F(AudioEngineTest, RequestsItCannotServeAreRefusedWithASentence) {
  std::unique_ptr<AudioStream> playing = Open(Playback16());
  ASSERT_NE(playing, nullptr);
  struct Case {
    const char* what;
    AudioStreamOptions options;
    const char* says;
  };
  AudioStreamOptions otherRate = Playback16();
  otherRate.rate = 44100;
  AudioStreamOptions mono = Playback16();
  mono.channels = 1;
  AudioStreamOptions oddBuffer = Playback16();
  oddBuffer.bufferFrames = 3000;
  const Case cases[] = {
      {.what = "another rate", .options = otherRate, .says = "the device runs at 48000 Hz, not 44100 Hz"},
      {.what = "mono", .options = mono, .says = "does not understand"},
      {.what = "a ring that is no power of two", .options = oddBuffer, .says = "does not understand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(Open(c.options, &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(AudioStream::open(folder_ + "/nothing.sock", Playback16(), &error), nullptr);
  EXPECT_NE(error.find("no machine is running"), std::string::npos) << error;

  ASSERT_EQ(testAdapter.Teardown(), STATUS_SUCCESS);
  EXPECT_EQ(Open(Capture16(), &error), nullptr);
  EXPECT_NE(error.find("no audio device"), std::string::npos) << error;
}

// A client that goes (closes, exits, is killed: its connection ends) has its pin closed at once,
// and the next client gets the pin.
TEST_F(AudioEngineTest, AClientThatGoesLeavesThePinToTheNext) {
  std::unique_ptr<AudioStream> first = Open(Playback16());
  ASSERT_NE(first, nullptr);
  first.reset();
  ASSERT_TRUE(WaitFor([] { return KiListPortClassSubdevices()[0].openPins == 0; }));
  std::unique_ptr<AudioStream> next = Open(Playback16());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(engine_->status().streams.size(), 1u);
}

// Another process, killed while it waits in a blocking write: its stream goes with it.
TEST_F(AudioEngineTest, AClientKilledMidStreamHasItsStreamClosed) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  std::string program = PELLOX_AUDIO_TEST_CLIENT;
  char* arguments[] = {program.data(), socketPath_.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  char said[64] = {};
  ASSERT_GT(read(output[0], said, sizeof said - 1), 0);
  close(output[0]);
  ASSERT_STREQ(said, "open\n");
  ASSERT_TRUE(WaitFor([&] { return testWave.lastStream != nullptr; }));
  Serve(8);  // the client fills its ring and waits for room
  const AudioEngineStatus playing = engine_->status();
  ASSERT_EQ(playing.streams.size(), 1u);
  EXPECT_EQ(playing.streams[0].client.pid, child);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WaitFor([] { return KiListPortClassSubdevices()[0].openPins == 0; }));
  EXPECT_TRUE(engine_->status().streams.empty());
  EXPECT_NE(Open(Playback16()), nullptr) << "the next client plays";
}

// A blocking write waits for the room each period makes, and is woken for it.
// Programs play and record at the same time: the players' periods are summed on the one render
// pin (clipped at full scale), one player leaving takes nothing from the other, and every
// recorder gets the capture pin's periods. The pin's first kBufferCount buffers were filled
// before anyone wrote, and each buffer is refilled as it comes back: what is written now is heard
// kBufferCount periods on.
TEST_F(AudioEngineTest, StreamsShareThePinsMixedAndCopied) {
  std::unique_ptr<AudioStream> first = Open(Playback16());
  ASSERT_NE(first, nullptr);
  TestWaveStream& pin = *testWave.lastStream;
  AudioStreamOptions wide = Playback16();
  wide.format = audio_wire::SampleFormat::Int32;
  std::unique_ptr<AudioStream> second = Open(wide);
  ASSERT_NE(second, nullptr) << "a second player joins the first";
  EXPECT_EQ(testWave.lastStream, &pin) << "on the same pin";

  struct Case {
    const char* what;
    int16_t first;
    int32_t second;
    int32_t heard;
  };
  const Case cases[] = {
      {.what = "summed", .first = 1000, .second = -3 * 65536 + 5, .heard = 997 * 65536 + 5},
      {.what = "clipped above", .first = 30000, .second = 30000 * 65536, .heard = INT32_MAX},
      {.what = "clipped below", .first = -30000, .second = -30000 * 65536, .heard = INT32_MIN},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> firstPeriod(2 * kPeriod, c.first);
    const std::vector<int32_t> secondPeriod(2 * kPeriod, c.second);
    ASSERT_EQ(first->write(firstPeriod.data(), kPeriod), long{kPeriod});
    ASSERT_EQ(second->write(secondPeriod.data(), kPeriod), long{kPeriod});
  }
  Serve(PinMixer::kBufferCount + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(PinSamples(pin.rendered, (PinMixer::kBufferCount + i) * kPeriod, kPeriod),
              std::vector<int32_t>(2 * kPeriod, cases[i].heard));
  }

  first.reset();
  ASSERT_TRUE(WaitFor([&] { return engine_->status().streams.size() == 1; }));
  EXPECT_EQ(KiListPortClassSubdevices()[0].openPins, 1u) << "the pin stays while a player is left";
  const std::vector<int32_t> alone(2 * kPeriod, 12345);
  EXPECT_EQ(second->write(alone.data(), kPeriod), -EPIPE) << "it ran dry after the cases";
  ASSERT_EQ(second->write(alone.data(), kPeriod), long{kPeriod});
  Serve(2 * PinMixer::kBufferCount);
  EXPECT_EQ(PinSamples(pin.rendered, pin.rendered.size() / 8 - PinMixer::kBufferCount * kPeriod, kPeriod), alone);

  std::unique_ptr<AudioStream> recorders[2] = {Open(Capture16()), Open(Capture16())};
  ASSERT_NE(recorders[0], nullptr);
  ASSERT_NE(recorders[1], nullptr) << "a second recorder joins the first";
  Serve(1);
  std::vector<uint8_t> heard[2];
  for (int r = 0; r < 2; ++r) {
    heard[r].resize(kPeriodBytes);
    ASSERT_EQ(recorders[r]->read(heard[r].data(), kPeriod), long{kPeriod});
  }
  EXPECT_EQ(heard[0], heard[1]);
}

// The periods move from the pins' completions, which may allocate nothing: with the pool refusing
// everything, both directions keep every buffer going round (a capture client reading as it
// goes gets every period).
TEST_F(AudioEngineTest, PeriodsMoveWithoutAllocating) {
  for (const AudioStreamOptions& options : {Playback16(), Capture16()}) {
    std::unique_ptr<AudioStream> stream = Open(options);
    ASSERT_NE(stream, nullptr);
    stream->setNonBlocking(true);
    std::vector<uint8_t> scratch(kPeriodBytes * PinMixer::kBufferCount);
    long captured = 0;
    const uint64_t refusedBefore = pool_hooks::refusedAllocations();
    pool_hooks::failAllAllocations();
    for (int round = 0; round < 4; ++round) {
      Serve(PinMixer::kBufferCount);
      if (options.direction == audio_wire::Direction::Capture) {
        captured += stream->read(scratch.data(), PinMixer::kBufferCount * kPeriod);
      }
    }
    pool_hooks::clearFailures();
    EXPECT_EQ(pool_hooks::refusedAllocations(), refusedBefore);
    if (options.direction == audio_wire::Direction::Capture) {
      EXPECT_EQ(captured, long{4 * PinMixer::kBufferCount * kPeriod});
    }
    stream.reset();
    ASSERT_TRUE(WaitFor([&] { return engine_->status().streams.empty(); }));
  }
}

TEST_F(AudioEngineTest, ABlockingWriteIsWokenPeriodByPeriod) {
  std::unique_ptr<AudioStream> stream = Open(Playback16());
  ASSERT_NE(stream, nullptr);
  const std::vector<int16_t> music = Counting(2048, 0);
  long written = 0;
  std::thread writer([&] { written = stream->write(music.data(), 2048); });
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    writer.join();
    done = true;
  });
  for (int served = 0; !done && served < 1000; ++served) {
    Serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watcher.join();
  EXPECT_EQ(written, 2048);
}

// Garbage on the socket gets a refusal and costs the engine nothing; a silent connection holds up
// nobody.
TEST_F(AudioEngineTest, BadAndSilentConnectionsDoNotDisturbTheEngine) {
  const int silent = connectSeqPacket(socketPath_);
  ASSERT_GE(silent, 0);
  for (size_t bytes : {size_t{3}, sizeof(audio_wire::OpenRequest) + 1, size_t{4096}}) {
    const int rude = connectSeqPacket(socketPath_);
    ASSERT_GE(rude, 0);
    std::vector<uint8_t> junk(bytes, 0xA5);
    ASSERT_EQ(send(rude, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    audio_wire::OpenAnswer answer{};
    ASSERT_EQ(recv(rude, &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer)) << bytes;
    EXPECT_EQ(answer.status, audio_wire::OpenStatus::BadRequest);
    EXPECT_EQ(recv(rude, &answer, sizeof answer, 0), 0) << "then the engine hangs up";
    close(rude);
  }
  EXPECT_NE(Open(Playback16()), nullptr);
  close(silent);
}

// The wave subdevice goes (a rate change, an unplug) and comes back: pins are closed while it is
// away, a stream at the rate it comes back with carries on, one at another rate ends with a reason.
TEST_F(AudioEngineTest, StreamsFollowTheWaveSubdeviceAcrossItsRegistrations) {
  std::unique_ptr<AudioStream> stream = Open(Playback16());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(testAdapter.Teardown(), STATUS_SUCCESS);
  EXPECT_EQ(stream->state(), StreamState::WaitingForDevice) << "pins close before the unregistering returns";
  EXPECT_EQ(engine_->status().waveFilter, "");

  ASSERT_EQ(testAdapter.Build(48), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return stream->state() == StreamState::Running; }));
  EXPECT_EQ(engine_->status().waveFilter, "Wave48");
  const std::vector<int16_t> music = Counting(kPeriod, 7);
  ASSERT_EQ(stream->write(music.data(), kPeriod), long{kPeriod});
  Serve(PinMixer::kBufferCount + 1);
  EXPECT_EQ(PinSamples(testWave.lastStream->rendered, PinMixer::kBufferCount * kPeriod, kPeriod), Widened(music))
      << "the new pin plays the stream on";

  ASSERT_EQ(testAdapter.Teardown(), STATUS_SUCCESS);
  testWave.rate = 96000;
  ASSERT_EQ(testAdapter.Build(96), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return stream->state() == StreamState::FormatGone; }));
  EXPECT_EQ(stream->write(music.data(), kPeriod), -ENODEV);
  EXPECT_NE(stream->errorText().find("another sample rate"), std::string::npos);
  EXPECT_EQ(engine_->status().deviceRate, 96000u);
  std::unique_ptr<AudioStream> next = Open(Playback16());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->rate(), 96000u);
}

// The device pulled out while both directions stream: the pins let go at once (so the removal
// finishes), and the streams wait instead of failing or hanging.
TEST_F(AudioEngineTest, AnUnplugLeavesTheStreamsWaiting) {
  std::unique_ptr<AudioStream> playing = Open(Playback16());
  ASSERT_NE(playing, nullptr);
  playing->setNonBlocking(true);
  const std::vector<int16_t> music = Counting(2048, 0);
  ASSERT_EQ(playing->write(music.data(), 1024), 1024);
  Serve(2);
  const auto inRing = [&] { return playing->bufferFrames() - playing->available(); };
  ASSERT_GT(playing->delay(), inRing()) << "the pin holds some of the music";
  std::unique_ptr<AudioStream> recording = Open(Capture16());
  ASSERT_NE(recording, nullptr);
  Unplug();
  ASSERT_TRUE(KiWaitForDeviceRemoval(pdo(), std::chrono::seconds(5))) << "no pin holds the device";
  EXPECT_EQ(playing->state(), StreamState::WaitingForDevice);
  EXPECT_EQ(recording->state(), StreamState::WaitingForDevice);
  EXPECT_EQ(playing->delay(), inRing()) << "what the pin held went with it; a drain must not wait for it";
  EXPECT_EQ(playing->write(music.data(), 2048), playing->bufferFrames() - inRing())
      << "the ring takes what fits; nothing plays it";
  EXPECT_EQ(playing->write(music.data(), 1), -EAGAIN);
  EXPECT_TRUE(engine_->status().waveFilter.empty());
}

TEST_F(AudioEngineTest, StatusNamesSubdevicesAndStreams) {
  std::unique_ptr<AudioStream> playing = Open(Playback16());
  AudioStreamOptions wide = Capture16();
  wide.format = audio_wire::SampleFormat::Int32;
  std::unique_ptr<AudioStream> recording = Open(wide);
  ASSERT_NE(playing, nullptr);
  ASSERT_NE(recording, nullptr);
  const AudioEngineStatus status = engine_->status();
  EXPECT_EQ(status.subdevices, (std::vector<std::string>{"Wave48", "Topo48"}));
  EXPECT_EQ(status.deviceRate, kTestRate);
  ASSERT_EQ(status.streams.size(), 2u);
  EXPECT_EQ(status.streams[0].client.pid, getpid());
  EXPECT_EQ(status.streams[0].format.direction, audio_wire::Direction::Playback);
  EXPECT_EQ(status.streams[1].format.format, audio_wire::SampleFormat::Int32);
  EXPECT_FALSE(status.streams[0].client.program.empty());
}

}  // namespace
