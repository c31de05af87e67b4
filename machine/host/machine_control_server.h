#pragma once
// Serves the machine's control socket: the command line's plug, unplug, source, status, stop ...
// One thread accepts and serves connections one request at a time, so the machine sees one
// controller at a time. Only the machine's own user gets in (the runtime folder is private, and
// the peer's credentials are checked as well).

#include <atomic>
#include <condition_variable>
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
  void stop();

  // Blocks until a client asked the machine to stop (or stop() ran).
  void waitForStopRequest();
  void requestStop();

 private:
  void serve();
  void serveConnection(int connection);
  nlohmann::json handle(const nlohmann::json& request);

  SimulatedMachine& machine_;
  std::string path_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd that ends serve()
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
};

// The command line's side: sends one request, waits for the answer. False with a sentence in
// *error when the machine is not running or the answer is not one.
bool SendMachineCommand(const std::string& path, const nlohmann::json& request, nlohmann::json* answer,
                        std::string* error);
