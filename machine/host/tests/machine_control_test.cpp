/*
 * Tests the machine's folder preparation, its control socket, its state-folder lock and its status
 * encoding. The folder tests check that a state folder writable by group or by others is refused,
 * as are a state folder that is a symlink and a runtime folder that was loosened; each refusal is
 * a sentence naming the problem. The machine tests start a SimulatedMachine on a temporary folder
 * with a driver path that does not exist, some with a MachineControlServer as well. They send
 * requests either as raw messages through Exchange() or as JSON through SendMachineCommand(). The
 * last tests round-trip MachineStatus through StatusToJson and StatusFromJson, including numbers
 * that do not fit their fields.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine/host/machine_control_protocol.h"
#include "machine/host/machine_control_server.h"
#include "machine/host/machine_folders.h"
#include "machine/host/simulated_machine.h"

namespace {

// mkdtemp gives a fresh folder under /tmp, and the destructor removes it with everything in it, so
// no test leaves files behind.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    char pattern[] = "/tmp/pellox-machine-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MachineFolders, StateFoldersOthersCanWriteAreRefused) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  std::string error;
  ASSERT_TRUE(PrepareMachineFolders(folders, &error)) << error;
  for (const std::string& folder : {folders.state, folders.registry()}) {
    // 0720 is writable by the group only and 0702 by others only; either one alone must be
    // refused.
    for (mode_t mode : {0777, 0720, 0702}) {
      chmod(folder.c_str(), mode);
      EXPECT_FALSE(PrepareMachineFolders(folders, &error)) << folder << " " << mode;
      EXPECT_NE(error.find(folder + " can be written by other users"), std::string::npos) << error;
    }
    // Set back to 0755 before the next folder, so only the folder under test is loose; read access
    // for others is allowed.
    chmod(folder.c_str(), 0755);
    EXPECT_TRUE(PrepareMachineFolders(folders, &error)) << "readable by others is fine: " << error;
  }
  std::filesystem::remove_all(folders.state);
  std::filesystem::create_directory(top.path() + "/elsewhere");
  // A state path that is a symlink to a real folder is refused even though the target is a folder.
  std::filesystem::create_directory_symlink(top.path() + "/elsewhere", folders.state);
  EXPECT_FALSE(PrepareMachineFolders(folders, &error));
  EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
}

TEST(MachineFolders, WithoutHomeTheStateFolderIsNeverInASharedFolder) {
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  const char* xdg = getenv("XDG_STATE_HOME");
  const std::string savedXdg = xdg != nullptr ? xdg : "";
  // PELLOX_STATE_DIR is cleared and not restored; HOME and XDG_STATE_HOME are put back right after
  // resolving.
  unsetenv("HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv("PELLOX_STATE_DIR");
  const MachineFolders folders = ResolveMachineFolders();
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (xdg != nullptr) setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
  // rfind at position 0 matches only at the start, so this checks that the path does not begin
  // with /tmp.
  EXPECT_EQ(folders.state.rfind("/tmp", 0), std::string::npos) << folders.state;
  // When nothing supplies a state folder the path is empty, and preparing it must point the user
  // to --state.
  if (folders.state.empty()) {
    std::string error;
    EXPECT_FALSE(PrepareMachineFolders(folders, &error));
    EXPECT_NE(error.find("--state"), std::string::npos) << error;
  }
}

TEST(MachineFolders, RuntimeFolderMustBePrivate) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  std::string error;
  ASSERT_TRUE(PrepareMachineFolders(folders, &error)) << error;
  struct stat info {};
  ASSERT_EQ(stat(folders.runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(folders.registry()));

  // Loosening the runtime folder after it was made must be refused with a chmod 700 hint.
  chmod(folders.runtime.c_str(), 0755);
  EXPECT_FALSE(PrepareMachineFolders(folders, &error));
  EXPECT_NE(error.find("chmod 700"), std::string::npos) << error;
}

// Sends raw bytes as one message and returns the answer's text.
std::string Exchange(const std::string& path, const std::string& bytes) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv reads one
  // whole answer, here of at most 4096 bytes.
  const int connection = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof - 1 bytes into the zeroed address leaves its terminating zero in place.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(connection, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  char answer[4096];
  const ssize_t received = recv(connection, answer, sizeof answer, 0);
  close(connection);
  // An error or a closed connection gives an empty answer, which then fails the caller's find
  // checks.
  return received > 0 ? std::string(answer, static_cast<size_t>(received)) : std::string();
}

TEST(MachineControl, BadRequestsGetAReasonAndTheMachineGoesOn) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  // The fields are the folders, a driver image path that does not exist, and realtime off; no
  // adapter image is given.
  SimulatedMachine machine({folders, top.path() + "/no-driver.so", false});
  std::string error;
  ASSERT_TRUE(machine.start(&error)) << error;
  MachineControlServer control(machine);
  ASSERT_TRUE(control.start(folders.controlSocket(), &error)) << error;

  // Each request must be answered ok:false with a reason. A delay of 4294967301 is 2^32 + 5, which
  // would read as 5 if cut to 32 bits, so it must still be refused. The three raw bytes are built
  // with an explicit length so that the zero byte is sent.
  const struct {
    std::string request;
    std::string reason;
  } cases[] = {
      {"not json at all", "not a JSON object"},
      {"[1, 2, 3]", "not a JSON object"},
      {std::string("\x00\xff\x13", 3), "not a JSON object"},
      {R"({"command": "fly"})", "unknown command 'fly'"},
      {R"({"command": 7})", "wrong type"},
      {R"({"command": "source", "kind": "tone", "frequency": "loud"})", "wrong type"},
      {R"({"command": "source", "kind": "tone", "level": 12})", "at or below 0 dBFS"},
      {R"({"command": "source", "kind": "wav", "path": "/nonexistent.wav"})", "/nonexistent.wav"},
      {R"({"command": "sink", "kind": "speaker"})", "unknown sink"},
      {R"({"command": "source", "kind": "loopback", "delay": 4294967301})", "whole number from 0 to 96000"},
      {R"({"command": "source", "kind": "loopback", "delay": -1})", "whole number from 0 to 96000"},
      {R"({"command": "source", "kind": "loopback", "delay": 2.5})", "whole number from 0 to 96000"},
      {R"({"command": "source", "kind": "wav", "path": "/dev/zero"})", "/dev/zero is a device"},
      {R"({"command": "sink", "kind": "wav", "path": "/dev/null"})", "/dev/null is a device"},
      {R"({"command": "sink", "kind": "wav", "path": "/tmp"})", "/tmp is a folder"},
      {R"({"command": "unplug"})", "no device is plugged in"},
      {R"({"command": "resume"})", "not suspended"},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(folders.controlSocket(), c.request);
    // Matches the compact form "ok":false, which has no space after the colon.
    EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << c.request << " -> " << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << c.request << " -> " << answer;
  }

  nlohmann::json answer;
  // After every refused request, the same machine still answers status and reports no device
  // plugged in.
  ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", "status"}}, &answer, &error)) << error;
  EXPECT_TRUE(answer.value("ok", false));
  EXPECT_EQ(answer["status"]["deviceState"], "not plugged in");

  // The stop command is sent, and waitForStopRequest() is expected to return once it has arrived.
  ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", "stop"}}, &answer, &error)) << error;
  control.waitForStopRequest();
}

// Two machines in one place: the second says which one runs there, and the first goes on.
TEST(MachineControl, ASecondMachineOnOneFolderIsRefusedNamingTheFirst) {
  TemporaryFolder top;
  const MachineFolders first = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  SimulatedMachine running({first, top.path() + "/no-driver.so", false});
  std::string error;
  ASSERT_TRUE(running.start(&error)) << error;
  // The pid file names this process, which the refusal for a shared runtime folder is expected to
  // quote.
  std::ofstream(first.pidFile()) << getpid() << "\n";

  // The state-folder sentence follows the text StateFolderLock writes and Holder() reads back: the
  // pid line, then the runtime folder.
  const struct {
    const char* what;
    MachineFolders folders;
    std::string sentence;
  } cases[] = {
      {"same state folder", ResolveMachineFolders(first.state, top.path() + "/run2"),
       "a machine is already running on the state folder " + first.state + ": the machine with pid " +
           std::to_string(getpid()) + " (sockets in " + first.runtime + ")"},
      {"same runtime folder", ResolveMachineFolders(top.path() + "/state2", first.runtime),
       "a machine is already running with its sockets in " + first.runtime + " (pid " + std::to_string(getpid()) +
           ")"},
  };
  for (const auto& c : cases) {
    // Each second machine fails to start and is destroyed at the end of its iteration.
    SimulatedMachine second({c.folders, top.path() + "/no-driver.so", false});
    EXPECT_FALSE(second.start(&error)) << c.what;
    EXPECT_NE(error.find(c.sentence), std::string::npos) << c.what << ": " << error;
  }
  // The refused machines must not remove the running machine's kernel socket.
  EXPECT_TRUE(std::filesystem::exists(first.kernelSocket())) << "the first machine's socket stays";
}

TEST(MachineControl, ADamagedKeyFileIsKeptAsideAndSaidAtStart) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  std::string error;
  ASSERT_TRUE(PrepareMachineFolders(folders, &error)) << error;
  const std::string key = folders.registry() + "/USB#VID_7A5C&PID_0202#0001.driver.key";
  // The text is 14 bytes long, so the size check below shows that the damaged file was kept aside
  // whole.
  std::ofstream(key) << "not a key file";
  SimulatedMachine machine({folders, top.path() + "/no-driver.so", false});
  ASSERT_TRUE(machine.start(&error)) << error;
  const std::vector<std::string> notes = machine.settingsNotes();
  // Exactly one note is expected: the damaged key file, replaced by factory settings.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(key + " were damaged; kept aside as " + key + ".damaged"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("factory settings"), std::string::npos) << notes[0];
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::file_size(key + ".damaged"), 14u);
  // status() carries the same notes that settingsNotes() returns.
  EXPECT_EQ(machine.status().settingsNotes, notes);
}

// Nothing a client does with its connection, or names as a file, holds up another's status.
TEST(MachineControl, IdleConnectionsAndANamedPipeDelayNobody) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  SimulatedMachine machine({folders, top.path() + "/no-driver.so", false});
  std::string error;
  ASSERT_TRUE(machine.start(&error)) << error;
  MachineControlServer control(machine);
  ASSERT_TRUE(control.start(folders.controlSocket(), &error)) << error;

  std::vector<int> idle;
  // Three connections that connect and never send anything.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, folders.controlSocket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(idle.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const std::string pipe = top.path() + "/pipe.wav";
  // A named pipe with no writer or reader; opening it would wait for the other end, so a prompt
  // answer shows the machine did not wait on it.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

  // Each answer must come long before one idle connection would have been let go.
  const auto limit = MachineControlServer::kIdleLimit / 2;
  // limit is half the server's idle limit, so an answer that waited for an idle connection to be
  // dropped would miss it.
  nlohmann::json answer;
  for (const char* kind : {"sink", "source"}) {
    ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", kind}, {"kind", "wav"}, {"path", pipe}},
                                   &answer, &error, limit))
        << kind << ": " << error;
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("error", ""), pipe + " is a named pipe; the machine " +
                                             (std::string(kind) == "sink" ? "records into" : "plays") +
                                             " WAV files only");
  }
  ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", "status"}}, &answer, &error, limit)) << error;
  // The refused sink leaves the level meter as the only sink.
  EXPECT_EQ(answer["status"]["sink"], "level meter");
  for (int connection : idle) close(connection);
}

TEST(MachineControl, NoMachineIsAClearError) {
  TemporaryFolder top;
  nlohmann::json answer;
  std::string error;
  // No socket exists at this path, so the client must say that no machine is running.
  EXPECT_FALSE(SendMachineCommand(top.path() + "/machine.sock", {{"command", "status"}}, &answer, &error));
  EXPECT_NE(error.find("no machine is running"), std::string::npos) << error;
}

}  // namespace

namespace {

TEST(MachineControl, StatusCarriesTheAudioSystemThroughJson) {
  MachineStatus sent;
  sent.subdevices = {"ZEL_Wave1_48", "ZEL_Topology1_48"};
  sent.waveFilter = "ZEL_Wave1_48";
  // A position of 2^40 needs more than 32 bits, so the round trip shows the 64-bit field is
  // carried whole.
  sent.audioStreams = {{.program = "player", .pid = 42, .direction = "playback", .rate = 48000, .bits = 32,
                        .position = uint64_t{1} << 40, .xruns = 3, .state = "running"}};
  // The status goes through JSON text, not only through a json object.
  const MachineStatus got = StatusFromJson(nlohmann::json::parse(StatusToJson(sent).dump()));
  EXPECT_EQ(got.subdevices, sent.subdevices);
  EXPECT_EQ(got.waveFilter, sent.waveFilter);
  ASSERT_EQ(got.audioStreams.size(), 1u);
  const AudioStreamStatus& stream = got.audioStreams[0];
  EXPECT_EQ(stream.program, "player");
  EXPECT_EQ(stream.pid, 42);
  EXPECT_EQ(stream.direction, "playback");
  EXPECT_EQ(stream.rate, 48000u);
  EXPECT_EQ(stream.bits, 32u);
  EXPECT_EQ(stream.position, uint64_t{1} << 40);
  EXPECT_EQ(stream.xruns, 3u);
  EXPECT_EQ(stream.state, "running");
}

}  // namespace

namespace {

// A damaged answer never turns into a number it does not say: a fraction, a string, a negative or
// a number too large for its field reads as 0.
TEST(MachineControl, StatusNumbersThatDoNotFitReadAsZero) {
  // 7.8e21 is above UINT64_MAX (about 1.8e19) and 4294967296 is 2^32; 18446744073709551615 is
  // UINT64_MAX itself, so it fits and is kept, as the position check shows.
  const nlohmann::json answer = nlohmann::json::parse(R"({
    "deviceRate": 7.8e21, "usbFrames": "many", "transfersCompleted": -4,
    "driver": {"rate": 4294967296, "bufferFrames": 256},
    "audioStreams": [{"pid": -1, "rate": 1e300, "position": 18446744073709551615}]})");
  const MachineStatus got = StatusFromJson(answer);
  EXPECT_EQ(got.deviceRate, 0u);
  EXPECT_EQ(got.usbFrames, 0u);
  EXPECT_EQ(got.transfersCompleted, 0u);
  EXPECT_EQ(got.driver.rate, 0u);
  EXPECT_EQ(got.driver.bufferFrames, 256u) << "what fits is kept";
  ASSERT_EQ(got.audioStreams.size(), 1u);
  // A negative pid reads as 0, like the other negative numbers.
  EXPECT_EQ(got.audioStreams[0].pid, 0);
  EXPECT_EQ(got.audioStreams[0].rate, 0u);
  EXPECT_EQ(got.audioStreams[0].position, UINT64_MAX);
}

}  // namespace
