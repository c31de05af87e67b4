#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "machine/host/machine_control_server.h"
#include "machine/host/machine_folders.h"
#include "machine/host/simulated_machine.h"

namespace {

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

TEST(MachineFolders, RuntimeFolderMustBePrivate) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  std::string error;
  ASSERT_TRUE(PrepareMachineFolders(folders, &error)) << error;
  struct stat info {};
  ASSERT_EQ(stat(folders.runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(folders.registry()));

  chmod(folders.runtime.c_str(), 0755);
  EXPECT_FALSE(PrepareMachineFolders(folders, &error));
  EXPECT_NE(error.find("chmod 700"), std::string::npos) << error;
}

// Sends raw bytes as one message and returns the answer's text.
std::string Exchange(const std::string& path, const std::string& bytes) {
  const int connection = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(connection, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  char answer[4096];
  const ssize_t received = recv(connection, answer, sizeof answer, 0);
  close(connection);
  return received > 0 ? std::string(answer, static_cast<size_t>(received)) : std::string();
}

TEST(MachineControl, BadRequestsGetAReasonAndTheMachineGoesOn) {
  TemporaryFolder top;
  const MachineFolders folders = ResolveMachineFolders(top.path() + "/state", top.path() + "/run");
  SimulatedMachine machine({folders, top.path() + "/no-driver.so", false});
  std::string error;
  ASSERT_TRUE(machine.start(&error)) << error;
  MachineControlServer control(machine);
  ASSERT_TRUE(control.start(folders.controlSocket(), &error)) << error;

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
      {R"({"command": "unplug"})", "no device is plugged in"},
      {R"({"command": "resume"})", "not suspended"},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(folders.controlSocket(), c.request);
    EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << c.request << " -> " << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << c.request << " -> " << answer;
  }

  nlohmann::json answer;
  ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", "status"}}, &answer, &error)) << error;
  EXPECT_TRUE(answer.value("ok", false));
  EXPECT_EQ(answer["status"]["deviceState"], "not plugged in");

  ASSERT_TRUE(SendMachineCommand(folders.controlSocket(), {{"command", "stop"}}, &answer, &error)) << error;
  control.waitForStopRequest();
}

TEST(MachineControl, NoMachineIsAClearError) {
  TemporaryFolder top;
  nlohmann::json answer;
  std::string error;
  EXPECT_FALSE(SendMachineCommand(top.path() + "/machine.sock", {{"command", "status"}}, &answer, &error));
  EXPECT_NE(error.find("no machine is running"), std::string::npos) << error;
}

}  // namespace
