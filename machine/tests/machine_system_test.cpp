// The machine as a user runs it: pellox-machine started as a daemon in a folder of its own, the
// driver loaded from its shared object, and client programs as separate processes talking to the
// kernel over its socket.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/host/machine_control_server.h"
#include "machine/tests/child_process.h"
#include "platform/ipc/remote_process.h"
#include "platform/ipc/socket_transport.h"

namespace {

using namespace std::chrono_literals;

class MachineSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // Daemons we start become our children again, so a killed one can be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/pellox-system-XXXXXX";
    top_ = mkdtemp(pattern);
    StartMachine();
    Command({{"command", "source"}, {"kind", "tone"}, {"frequency", 440}, {"level", -6}});
    Command({{"command", "plug"}});
  }

  void TearDown() override {
    Machine({"stop"}).wait();
    ReapDaemon();
    std::filesystem::remove_all(top_);
  }

  std::vector<std::string> MachineArguments(std::vector<std::string> arguments) const {
    std::vector<std::string> all = {PELLOX_MACHINE_PATH, "--state", top_ + "/state", "--runtime", runtime()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  ChildProcess Machine(std::vector<std::string> arguments) const { return ChildProcess(MachineArguments(arguments)); }

  void StartMachine() {
    ChildProcess start = Machine({"start", "--no-realtime", "--driver", PELLOX_USBDRV_PATH});
    ASSERT_NE(start.readLine().find("Machine running"), std::string::npos);
    ASSERT_EQ(start.wait(), 0);
    std::ifstream(runtime() + "/machine.pid") >> daemon_;
    ASSERT_GT(daemon_, 0);
  }

  void ReapDaemon() {
    if (daemon_ > 0) waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  nlohmann::json Command(const nlohmann::json& request) const {
    nlohmann::json answer;
    std::string error;
    EXPECT_TRUE(SendMachineCommand(runtime() + "/machine.sock", request, &answer, &error)) << error;
    EXPECT_TRUE(answer.value("ok", false)) << request.dump() << " -> " << answer.dump();
    return answer;
  }

  ChildProcess Client(const std::string& mode, const std::string& argument = "") const {
    std::vector<std::string> arguments = {PELLOX_TEST_CLIENT_PATH, runtime(), mode};
    if (!argument.empty()) arguments.push_back(argument);
    return ChildProcess(arguments);
  }

  std::string runtime() const { return top_ + "/run"; }

  std::string top_;
  pid_t daemon_ = -1;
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

TEST_F(MachineSystemTest, UnplugReachesAClientHoldingTheDeviceAndReplugIsFoundAgain) {
  ChildProcess holder = Client("hold");
  ASSERT_EQ(holder.readLine(), "ready");
  Command({{"command", "unplug"}});
  EXPECT_EQ(holder.readLine(), "removed 6");
  Command({{"command", "plug"}});
  EXPECT_EQ(holder.readLine(), "rediscovered 1");
  EXPECT_EQ(holder.wait(), 0);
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
    holders.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{PELLOX_TEST_CLIENT_PATH, runtime(), mode}));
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

TEST_F(MachineSystemTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The child connects in process: it needs no program it could be unable to reach as nobody.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::shared_ptr<SocketTransport> transport;
    const NTSTATUS status = SocketTransport::connect(runtime() + "/kernel.sock", &transport);
    _exit(NT_SUCCESS(status) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "refused at connect";
}

}  // namespace
