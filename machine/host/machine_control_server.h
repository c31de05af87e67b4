#pragma once
// Serves the machine's control socket: the command line's plug, unplug, source, status, stop ...
// Each connection has a thread of its own, so a client that connects and says nothing holds up
// nobody but itself (and is let go after a while); commands that change the machine run one at a
// time, while `status` is answered at once whatever else runs. Only the machine's own user gets
// in (the runtime folder is private, and the peer's credentials are checked as well: another
// user is told it is refused).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

class SimulatedMachine;

class MachineControlServer {
 public:
  explicit MachineControlServer(SimulatedMachine& machine);
  ~MachineControlServer();  // stop()
  MachineControlServer(const MachineControlServer&) = delete;
  MachineControlServer& operator=(const MachineControlServer&) = delete;

  // Listens on `path` (replacing a stale socket file). False with a sentence in *error.
  bool start(const std::string& path, std::string* error);
  // Ends every connection and joins every thread (a command still running is waited for).
  void stop();

  // Blocks until a client asked the machine to stop (or stop() ran).
  void waitForStopRequest();
  void requestStop();

  // Connections served at once; one more is told to try again and closed.
  static constexpr size_t kMaxConnections = 16;
  // A connection with no request for this long is closed.
  static constexpr std::chrono::seconds kIdleLimit{10};

 private:
  struct Connection {
    int socket = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void acceptLoop();
  void serveConnection(Connection& connection);
  nlohmann::json handle(const nlohmann::json& request);
  void reapFinished(bool all);

  SimulatedMachine& machine_;
  std::string path_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd that ends every thread of the server
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::mutex commandMutex_;  // one command that changes the machine at a time
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
};

// How long the command line waits for the machine's answer before it says the machine does not
// answer.
constexpr std::chrono::seconds kMachineAnswerLimit{15};

// The command line's side: sends one request, waits for the answer. False with a sentence in
// *error when the machine is not running, refuses this user, does not answer in time, or the
// answer is not one.
bool SendMachineCommand(const std::string& path, const nlohmann::json& request, nlohmann::json* answer,
                        std::string* error, std::chrono::milliseconds limit = kMachineAnswerLimit);
