#include "machine/host/run_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "machine/host/machine_control_server.h"
#include "machine/host/simulated_machine.h"
#include "platform/kernel/trace.h"

namespace {

// Ends the machine on SIGINT or SIGTERM. The signals are blocked in every thread, so only this one
// takes them, and the machine shuts down through the same path as `pellox-machine stop`.
std::thread StopOnSignals(MachineControlServer& control) {
  return std::thread([&control] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    int received = 0;
    sigwait(&signals, &received);
    control.requestStop();
  });
}

// Runs the machine; `ready` is told "ok" or the reason it could not start.
int Serve(const RunOptions& options, const std::function<void(const std::string&)>& ready) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (options.trace) KiSetTraceSink(&KiStderrTraceSink());
  {
    SimulatedMachine machine({options.folders, options.driverImage, options.realtime});
    MachineControlServer control(machine);
    std::string error;
    if (!machine.start(&error) || !control.start(options.folders.controlSocket(), &error)) {
      ready(error);
      return 1;
    }
    std::ofstream(options.folders.pidFile()) << getpid() << "\n";
    ready(machine.realtimeGranted() || !options.realtime ? "ok"
                                    : "ok: the host controller runs without real-time priority (no permission "
                                      "for SCHED_FIFO); audio may glitch under load");
    std::thread signalWaiter = StopOnSignals(control);
    control.waitForStopRequest();
    pthread_kill(signalWaiter.native_handle(), SIGUSR1);
    signalWaiter.join();
  }
  // Last, once the device is gone and the settings are saved: `pellox-machine stop` waits for it.
  unlink(options.folders.pidFile().c_str());
  return 0;
}

}  // namespace

int RunMachine(const RunOptions& options) {
  if (options.foreground) {
    return Serve(options, [&](const std::string& message) {
      if (message.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "pellox-machine: %s\n", message.c_str());
        return;
      }
      if (message.size() > 2) std::fprintf(stderr, "pellox-machine: note%s\n", message.c_str() + 2);
      std::printf("Machine running in the foreground (state in %s, sockets in %s). Ctrl-C stops it.\n",
                  options.folders.state.c_str(), options.folders.runtime.c_str());
      std::fflush(stdout);
    });
  }

  int readiness[2];
  if (pipe2(readiness, O_CLOEXEC) != 0) {
    std::perror("pellox-machine: pipe");
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("pellox-machine: fork");
    return 1;
  }
  if (child == 0) {
    close(readiness[0]);
    setsid();
    std::string error;
    if (PrepareMachineFolders(options.folders, &error)) {
      const int log = open(options.folders.logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDIN_FILENO);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
    }
    const int code = Serve(options, [&](const std::string& message) {
      (void)!write(readiness[1], message.data(), message.size());
      close(readiness[1]);
    });
    _exit(code);
  }
  close(readiness[1]);
  char message[512];
  const ssize_t length = read(readiness[0], message, sizeof message - 1);
  close(readiness[0]);
  const std::string text(message, length > 0 ? static_cast<size_t>(length) : 0);
  if (text.rfind("ok", 0) != 0) {
    std::fprintf(stderr, "pellox-machine: %s\n", text.empty() ? "the machine stopped while starting" : text.c_str());
    return 1;
  }
  if (text.size() > 2) std::fprintf(stderr, "pellox-machine: note%s\n", text.c_str() + 2);
  std::printf("Machine running (pid %d; state in %s, log in %s).\n", static_cast<int>(child),
              options.folders.state.c_str(), options.folders.logFile().c_str());
  return 0;
}
