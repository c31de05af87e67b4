// The machine as a user runs it: pellox-machine started as a daemon in a folder of its own, the
// driver loaded from its shared object, and client programs as separate processes talking to the
// kernel over its socket.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/device/descriptor_file.h"
#include "machine/device/descriptor_set.h"
#include "machine/device/tests/descriptor_edits.h"
#include "machine/host/machine_control_server.h"
#include "machine/tests/child_process.h"
#include "machine/tests/machine_daemon_test.h"
#include "machine/tests/sequence_wav.h"
#include "platform/audio_client/audio_client.h"
#include "platform/ipc/remote_process.h"
#include "platform/ipc/socket_transport.h"
#include "platform/usb/usb_audio.h"

namespace {

using namespace std::chrono_literals;

class MachineSystemTest : public MachineDaemonTest {
 protected:
  void SetUp() override {
    MachineDaemonTest::SetUp();
    StartMachine();
    Command({{"command", "source"}, {"kind", "tone"}, {"frequency", 440}, {"level", -6}});
    Command({{"command", "plug"}});
  }

  void TearDown() override {
    StopMachine();
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    MachineDaemonTest::TearDown();
  }

  std::vector<std::string> SettingsNotes() const {
    return Command({{"command", "status"}})["status"]["settingsNotes"].get<std::vector<std::string>>();
  }
  std::string KeyFile() const { return state_ + "/registry/USB#VID_7A5C&PID_0202#1.driver.key"; }

  std::string mounted_;
};

TEST_F(MachineSystemTest, ClientsShareTheDeviceAcrossProcesses) {
  ChildProcess panel = Client("meters", "128");
  EXPECT_EQ(panel.readLine(), "settings ok");
  EXPECT_NE(panel.readLine().find("peak "), std::string::npos) << "the tone moves the input meter";

  ChildProcess other = Client("buffer", "128");
  EXPECT_EQ(other.readLine(), "buffer 128");
  EXPECT_EQ(panel.readLine(), "buffer 128 128") << "the first client sees the third's change";
  EXPECT_EQ(panel.wait(), 0);
  EXPECT_EQ(other.wait(), 0);
}

// Mappings belong to the process that made them: one process holds the panel's view and reads it
// while another maps, re-maps and unmaps both slots and releases its shared buffers a thousand
// times, and `status` runs a hundred times beside them.
TEST_F(MachineSystemTest, OneProcesssMappingsNeverReachAnothersView) {
  ChildProcess watcher = Client("watch-panel");
  ASSERT_EQ(watcher.readLine(), "watching");
  std::thread statuses([&] {
    for (int i = 0; i < 100; ++i) {
      ChildProcess status = Machine({"status"});
      bool driverFigures = false;
      for (std::string line = status.readLine(); !line.empty(); line = status.readLine()) {
        driverFigures = driverFigures || line.starts_with("driver:   48000 Hz");
      }
      EXPECT_TRUE(driverFigures) << "status reads the driver's figures through the machine";
      EXPECT_EQ(status.wait(), 0);
    }
  });
  ChildProcess churner = Client("churn", "1000");
  EXPECT_EQ(churner.readLine(std::chrono::seconds(120)), "churned 1000 mappings 0");
  EXPECT_EQ(churner.wait(), 0);
  statuses.join();

  kill(watcher.pid(), SIGTERM);
  EXPECT_EQ(watcher.readLine(), "reads many mappings 1") << "its view outlived everything the others did";
  EXPECT_EQ(watcher.readLine(), "mappings 0");
  EXPECT_EQ(watcher.wait(), 0);
}

TEST_F(MachineSystemTest, UnplugReachesAClientHoldingTheDeviceAndReplugIsFoundAgain) {
  ChildProcess holder = Client("hold");
  ASSERT_EQ(holder.readLine(), "ready");
  Command({{"command", "unplug"}});
  EXPECT_EQ(holder.readLine(), "removed 6");
  Command({{"command", "plug"}});
  EXPECT_EQ(holder.readLine(), "rediscovered 1");
  EXPECT_EQ(holder.wait(), 0);
}

// `status --watch` holds the device while it shows the meters; a plug right after an unplug waits
// for it to let go, which it must do without asking the machine (whose control thread that plug
// holds).
TEST_F(MachineSystemTest, PlugRightAfterUnplugSucceedsBesideAWatcher) {
  ChildProcess watcher = Machine({"status", "--watch", "60"});
  std::string line;
  do {
    line = watcher.readLine();
  } while (!line.empty() && line.rfind("meters:", 0) != 0);
  ASSERT_FALSE(line.empty()) << "the watcher never showed the meters";

  for (int replug = 0; replug < 3; ++replug) {
    Command({{"command", "unplug"}});
    Command({{"command", "plug"}});
  }
  EXPECT_EQ(Command({{"command", "status"}})["status"]["deviceState"], "started");
}

TEST_F(MachineSystemTest, KilledClientsLeaveTheMachineServing) {
  {
    ChildProcess spinner = Client("spin");
    ASSERT_EQ(spinner.readLine(), "spinning");
    std::this_thread::sleep_for(50ms);
    spinner.killNow();
  }
  {
    ChildProcess streamer = Client("stream");
    ASSERT_EQ(streamer.readLine(), "streaming");
    streamer.killNow();
  }
  ChildProcess next = Client("meters", "256");
  EXPECT_EQ(next.readLine(), "settings ok");
  EXPECT_NE(next.readLine().find("peak "), std::string::npos);
  EXPECT_EQ(next.readLine(), "buffer 256 256");
  EXPECT_EQ(Command({{"command", "status"}})["status"]["deviceState"], "started");
}

TEST_F(MachineSystemTest, AKilledMachineLeavesTheLastCompleteSettings) {
  for (const char* steps : {"-1280", "-2560", "-3840"}) {
    ChildProcess setter = Client("set-volume", steps);
    EXPECT_EQ(setter.readLine(), std::string("volume ") + steps);
  }
  kill(daemon_, SIGKILL);
  ReapDaemon();

  StartMachine();
  Command({{"command", "plug"}});
  ChildProcess reader = Client("get-volume");
  EXPECT_EQ(reader.readLine(), "volume -3840 -3840");
}

// A client stopped by a signal while the driver waits on it (holding its control lock), or one
// that never answers the kernel's call back, holds up nobody for longer than the deadline: another
// client's request, `unplug` and `stop` each finish within the deadline and a second; the stopped
// client, let go again, finds its request failed instead of hanging.
TEST_F(MachineSystemTest, NoClientCanFreezeTheMachine) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kClientAnswerDeadline + 1s);
  std::vector<std::unique_ptr<ChildProcess>> holders;
  const auto hold = [&](const char* mode) {
    holders.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{PELLOX_TEST_CLIENT_PATH, runtime(), mode}));
    ChildProcess& holder = *holders.back();
    EXPECT_EQ(holder.readLine(), "holding") << mode;
    if (std::string(mode) == "stop-in-callback") {
      int status = 0;
      EXPECT_EQ(waitpid(holder.pid(), &status, WUNTRACED), holder.pid());
      EXPECT_TRUE(WIFSTOPPED(status));
    }
  };
  for (const char* mode : {"stop-in-callback", "never-answer"}) {
    SCOPED_TRACE(mode);
    hold(mode);
    ChildProcess other = Client("get-volume");
    EXPECT_NE(other.readLine(limit).find("volume "), std::string::npos) << "another client's request";

    hold(mode);
    nlohmann::json answer;
    std::string error;
    EXPECT_TRUE(SendMachineCommand(runtime() + "/machine.sock", {{"command", "unplug"}}, &answer, &error, limit))
        << error;
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    Command({{"command", "plug"}});
  }
  hold("stop-in-callback");
  ChildProcess stop = Machine({"stop"});
  EXPECT_EQ(stop.readLine(), "Stopping the machine...");
  EXPECT_EQ(stop.readLine(limit), "Machine stopped.");
  ReapDaemon();

  for (const auto& holder : holders) {
    kill(holder->pid(), SIGCONT);
    EXPECT_EQ(holder->readLine(), "error");
    EXPECT_EQ(holder->wait(), 0);
  }
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MachineSystemTest, ADamagedKeyFileIsKeptAsideAndSaidAtStartInTheLogAndInStatus) {
  ChildProcess(MachineArguments({"volume", "--input", "-10"})).wait();
  StopMachine();
  std::ofstream(KeyFile(), std::ios::trunc) << "damaged";

  const std::vector<std::string> notes = StartMachine();
  const std::string sentence = KeyFile() + " were damaged; kept aside as " + KeyFile() + ".damaged";
  EXPECT_TRUE(Contains(notes, "note: the stored settings " + sentence)) << testing::PrintToString(notes);
  EXPECT_NE(FileText(state_ + "/machine.log").find(sentence), std::string::npos);
  EXPECT_TRUE(Contains(SettingsNotes(), sentence));
  EXPECT_EQ(FileText(KeyFile() + ".damaged"), "damaged");

  Command({{"command", "plug"}});
  ChildProcess reader = Client("get-volume");
  EXPECT_EQ(reader.readLine(), "volume 0 0") << "factory settings";
}

TEST_F(MachineSystemTest, AFullDiskIsReportedToTheClientAndInStatusAndLosesNothingSaved) {
  ChildProcess(MachineArguments({"volume", "--input", "-10"})).wait();
  StopMachine();
  const std::string small = top_ + "/small";
  std::filesystem::create_directory(small);
  if (mount("pellox-test", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  mounted_ = small;
  state_ = small + "/state";
  StartMachine();
  Command({{"command", "plug"}});
  EXPECT_EQ(ChildProcess(MachineArguments({"volume", "--input", "-20"})).wait(), 0);
  const std::string saved = FileText(KeyFile());

  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {}
  }
  ChildProcess volume = Machine({"volume", "--input", "-30"}, true);
  EXPECT_NE(volume.readLine().find("could not be saved (the disk is full)"), std::string::npos);
  EXPECT_EQ(volume.wait(), 1);
  EXPECT_TRUE(Contains(SettingsNotes(), "the settings could not be saved to " + KeyFile() + " (the disk is full)"));
  EXPECT_EQ(FileText(KeyFile()), saved) << "what was saved before is whole";
  EXPECT_FALSE(std::filesystem::exists(KeyFile() + ".tmp"));

  nlohmann::json answer;
  std::string error;
  ASSERT_TRUE(SendMachineCommand(runtime() + "/machine.sock",
                                 {{"command", "sink"}, {"kind", "wav"}, {"path", small + "/recording.wav"}}, &answer,
                                 &error));
  EXPECT_FALSE(answer.value("ok", true));
  EXPECT_FALSE(std::filesystem::exists(small + "/recording.wav")) << "a refused recording leaves no file";

  std::filesystem::remove(small + "/filler");
  EXPECT_EQ(ChildProcess(MachineArguments({"volume", "--input", "-30"})).wait(), 0);
  EXPECT_TRUE(SettingsNotes().empty());
}

TEST_F(MachineSystemTest, AnUnreadableRegistryIsSaidAndNeverWrittenOver) {
  ChildProcess(MachineArguments({"volume", "--input", "-10"})).wait();
  StopMachine();
  const std::string saved = FileText(KeyFile());
  const std::string registry = state_ + "/registry";
  std::filesystem::permissions(registry, std::filesystem::perms::none);

  const std::vector<std::string> notes = StartMachine(true);
  EXPECT_TRUE(Contains(notes, "note: the registry folder " + registry + " cannot be read (permission denied)"))
      << testing::PrintToString(notes);
  Command({{"command", "plug"}});
  ChildProcess volume = Machine({"volume", "--input", "-30"}, true);
  EXPECT_NE(volume.readLine().find("could not be saved"), std::string::npos);
  EXPECT_TRUE(Contains(SettingsNotes(), KeyFile() + " cannot be read (permission denied)"));
  StopMachine();

  std::filesystem::permissions(registry, std::filesystem::perms::owner_all);
  EXPECT_EQ(FileText(KeyFile()), saved) << "nothing written over what was saved";
}

TEST_F(MachineSystemTest, TheCommandLineSaysSoWhenTheMachineDoesNotAnswer) {
  kill(daemon_, SIGSTOP);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"status"}, {"volume", "-3"}}) {
    std::vector<std::string> arguments = {"--timeout", "1"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ChildProcess waiting = Machine(arguments, true);
    EXPECT_NE(waiting.readLine().find("the machine did not answer within 1 s"), std::string::npos) << command[0];
    EXPECT_EQ(waiting.wait(), 1);
  }
  kill(daemon_, SIGCONT);
  EXPECT_EQ(Command({{"command", "status"}})["status"]["deviceState"], "started");
}

TEST_F(MachineSystemTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The child connects in process: it needs no program it could be unable to reach as nobody.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::shared_ptr<SocketTransport> transport;
    const NTSTATUS status = SocketTransport::connect(runtime() + "/kernel.sock", &transport);
    if (status != STATUS_ACCESS_DENIED) _exit(2);
    // The command line says so, rather than that no machine runs.
    nlohmann::json answer;
    std::string error;
    const bool answered = SendMachineCommand(runtime() + "/machine.sock", {{"command", "status"}}, &answer, &error);
    if (answered || error.rfind("refused: ", 0) != 0) _exit(3);
    // So does a client of the audio engine.
    if (AudioStream::open(AudioSocketPath(runtime()), AudioStreamOptions{}, &error) != nullptr) _exit(4);
    _exit(error.rfind("refused: ", 0) == 0 ? 1 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "refused at connect, and told so";
}

// Another configuration set, from a hex file and from a binary one: a set the driver cannot
// serve leaves the device plugged in but not started; our own set, as bytes, starts as usual.
TEST_F(MachineSystemTest, PlugPresentsTheDescriptorsOfAFile) {
  Command({{"command", "unplug"}});
  std::vector<uint8_t> set = buildDescriptorSet().configuration;
  {
    std::ofstream(top_ + "/ours.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
    set[descriptor_edits::find(set, 1, 0, USB_INTERFACE_DESCRIPTOR_TYPE) + 7] = USB_AUDIO_PROTOCOL_2_0;
    std::ofstream(top_ + "/broken.hex") << "# ours, as Audio Class 2.0\n" << descriptorHex(set) << "\n";
  }

  ChildProcess broken = Machine({"plug", "--descriptors", top_ + "/broken.hex"});
  EXPECT_EQ(broken.readLine(), "Device plugged in.");
  EXPECT_EQ(broken.wait(), 0);
  EXPECT_EQ(Command({{"command", "status"}})["status"]["deviceState"], "failed to start (status C000009A)");
  Command({{"command", "unplug"}});

  ChildProcess missing = Machine({"plug", "--descriptors", top_ + "/missing.bin"});
  EXPECT_EQ(missing.wait(), 1);

  ChildProcess ours = Machine({"plug", "--descriptors", top_ + "/ours.bin"});
  EXPECT_EQ(ours.wait(), 0);
  EXPECT_EQ(Command({{"command", "status"}})["status"]["deviceState"], "started");
}

}  // namespace

// `play` and `record` as separate programs, the device's output wired to its input: every frame of
// the recording that is not silence is the file's next frame, sample for sample. On real time a
// loaded machine drops a packet now and then (1 ms of silence where the audio was, or a USB frame
// missed); such gaps are counted and reported, and may not add up to more than a twentieth of the
// file.
TEST_F(MachineSystemTest, PlayIsRecordedBackExactlyThroughTheLoopbackCable) {
  StopMachine();
  StartMachine(false, true);
  Command({{"command", "plug"}});
  // The cable's input end lags 20 ms: on real time the two ends are served a frame apart now and
  // then, and an input end that runs ahead of the output hears silence where the audio was.
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 960}});
  const std::string played = top_ + "/played.wav";
  const std::string recorded = top_ + "/recorded.wav";
  const std::vector<int16_t> sequence = WriteSequenceWav(played, 48000, 2, 24000);
  ChildProcess recorder = Machine({"record", recorded}, true);
  AwaitStreams(1);
  ChildProcess player = Machine({"play", played}, true);
  const std::string playerSaid = player.readLine();
  EXPECT_NE(playerSaid.find("playing " + played + ": 0.5 of 0.5 s at 48000 Hz"), std::string::npos) << playerSaid;
  EXPECT_EQ(player.wait(), 0);
  // Ctrl-C ends a recording without a length, with its file closed whole.
  AwaitCaptureFrames(48000 / 5);
  kill(recorder.pid(), SIGINT);
  const std::string recorderSaid = recorder.readLine();
  EXPECT_NE(recorderSaid.find("recording " + recorded + ": "), std::string::npos) << recorderSaid;
  EXPECT_NE(recorderSaid.find(" s at 48000 Hz, 24-bit"), std::string::npos) << recorderSaid;
  EXPECT_EQ(recorder.wait(), 0);

  int rate = 0;
  const std::vector<int32_t> recording = ReadWav<int32_t>(recorded, &rate);
  EXPECT_EQ(rate, 48000);
  const SequenceHeard heard = MatchSequence(sequence, recording);
  EXPECT_LE(heard.lostFrames, sequence.size() / 2 / 20) << "the path lost " << heard.lostFrames << " frames of the file";
  RecordProperty("delay_frames", static_cast<int>(heard.firstSound));
  RecordProperty("lost_frames", static_cast<int>(heard.lostFrames));
  RecordProperty("silent_frames_inside", static_cast<int>(heard.silentInside));
}

// `latency` sends pulses round the cable with a program that plays and records in step and says
// the round trip it measures (the cable's own delay taken off) beside what the streams report;
// without a cable it says so.
TEST_F(MachineSystemTest, LatencyMeasuresTheRoundTripThroughTheCable) {
  StopMachine();
  StartMachine(false, true);
  Command({{"command", "plug"}});
  Command({{"command", "source"}, {"kind", "loopback"}, {"delay", 480}});
  ChildProcess measuring = Machine({"latency", "--cable-delay", "480"}, true);
  const std::string said = measuring.readLine();
  EXPECT_EQ(measuring.wait(), 0) << said;
  long long measured = -1, reported = -1;
  ASSERT_EQ(std::sscanf(said.c_str(), "round trip at 48000 Hz: measured %lld frames (%*f ms), reported %lld", &measured,
                        &reported),
            2)
      << said;
  EXPECT_GT(measured, 0);
  EXPECT_GT(reported, 0);
  RecordProperty("measured_frames", static_cast<int>(measured));
  RecordProperty("reported_frames", static_cast<int>(reported));

  Command({{"command", "source"}, {"kind", "silence"}});
  ChildProcess unwired = Machine({"latency"}, true);
  EXPECT_NE(unwired.readLine().find("no pulse came back"), std::string::npos);
  EXPECT_EQ(unwired.wait(), 1);
}

// A player killed mid-file: its stream is gone at once, and the next player plays.
TEST_F(MachineSystemTest, AKilledPlayerLeavesTheDeviceToTheNext) {
  const std::string file = top_ + "/long.wav";
  WriteSequenceWav(file, 48000, 2, 48000 * 20);
  {
    ChildProcess player = Machine({"play", file}, true);
    AwaitStreams(1);
    const nlohmann::json listed = AudioStreams();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["pid"], player.pid());
    EXPECT_EQ(listed[0]["direction"], "playback");
    player.killNow();
  }
  AwaitStreams(0);
  EXPECT_TRUE(AudioStreams().empty());
  const std::string shortFile = top_ + "/short.wav";
  WriteSequenceWav(shortFile, 48000, 2, 4800);
  ChildProcess next = Machine({"play", shortFile}, true);
  EXPECT_EQ(next.wait(), 0) << next.readLine();
}
