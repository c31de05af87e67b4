#pragma once
// A fixture for system tests against a machine started as a user starts it: pellox-machine run as
// a daemon in a temporary folder of its own, told what to do through its control socket and by
// client programs in processes of their own. The machine is started by the test (StartMachine)
// and stopped, and the folder removed, when the test ends.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/host/machine_control_server.h"
#include "machine/tests/child_process.h"

class MachineDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    // Daemons we start become our children again, so a killed one can be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/pellox-system-XXXXXX";
    top_ = mkdtemp(pattern);
    state_ = top_ + "/state";
  }

  void TearDown() override {
    StopMachine();
    std::filesystem::remove_all(top_);
  }

  std::string runtime() const { return top_ + "/run"; }

  std::vector<std::string> MachineArguments(std::vector<std::string> arguments) const {
    std::vector<std::string> all = {PELLOX_MACHINE_PATH, "--state", state_, "--runtime", runtime()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  // With `withStandardError`, what the program says on standard error comes in its lines too.
  ChildProcess Machine(std::vector<std::string> arguments, bool withStandardError = false) const {
    return ChildProcess(MachineArguments(arguments), withStandardError);
  }

  // Returns what the start said before "Machine running" (its notes). `bounded`: the machine
  // runs without the power to read and write files regardless of their permissions, as a user's
  // machine would (root's is dropped, so that a test as root can make a folder unreadable to it).
  // `realtime`: the host controller's clock asks for real-time scheduling (granted to root), so that
  // a loaded machine misses no USB frame.
  std::vector<std::string> StartMachine(bool bounded = false, bool realtime = false) {
    std::vector<std::string> arguments = MachineArguments({"start", "--driver", PELLOX_USBDRV_PATH});
    if (!realtime) arguments.push_back("--no-realtime");
    if (bounded && geteuid() == 0) {
      arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
    }
    ChildProcess start(arguments, true);
    std::vector<std::string> notes;
    for (std::string line = start.readLine(); !line.empty(); line = start.readLine()) {
      if (line.find("Machine running") != std::string::npos) break;
      notes.push_back(line);
    }
    EXPECT_EQ(start.wait(), 0) << (notes.empty() ? "" : notes.back());
    std::ifstream(runtime() + "/machine.pid") >> daemon_;
    EXPECT_GT(daemon_, 0);
    return notes;
  }

  void StopMachine() {
    if (daemon_ <= 0) return;
    Machine({"stop"}).wait();
    ReapDaemon();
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

  nlohmann::json AudioStreams() const { return Command({{"command", "status"}})["status"]["audioStreams"]; }

  // Waits (up to five seconds) until the system audio engine has `count` streams.
  void AwaitStreams(size_t count) const {
    for (int tries = 0; tries < 500 && AudioStreams().size() != count; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits (up to five seconds) until the capture stream has taken `frames` more of the device's
  // input: a recorder stopped then has all that was played before the call, however late the
  // player started on a loaded machine.
  void AwaitCaptureFrames(uint64_t frames) const {
    const auto capturePosition = [this] {
      for (const nlohmann::json& stream : AudioStreams())
        if (stream["direction"] == "capture") return stream["position"].get<uint64_t>();
      return uint64_t{0};
    };
    const uint64_t end = capturePosition() + frames;
    for (int tries = 0; tries < 500 && capturePosition() < end; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The test client program (machine_test_client.cpp) in one of its modes.
  ChildProcess Client(const std::string& mode, const std::string& argument = "") const {
    std::vector<std::string> arguments = {PELLOX_TEST_CLIENT_PATH, runtime(), mode};
    if (!argument.empty()) arguments.push_back(argument);
    return ChildProcess(arguments);
  }

  std::string top_;
  std::string state_;
  pid_t daemon_ = -1;
};
