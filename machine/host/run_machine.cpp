#include "machine/host/run_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// Prints what the starting machine said: the reason it could not start (false), or the notes
// that follow its "ok", one a line.
bool PrintReadiness(const std::string& message) {
  if (message != "ok" && message.rfind("ok\n", 0) != 0) {
    std::fprintf(stderr, "pellox-machine: %s\n", message.c_str());
    return false;
  }
  for (size_t start = message.find('\n'); start != std::string::npos;) {
    const size_t end = message.find('\n', start + 1);
    std::fprintf(stderr, "pellox-machine: note: %s\n", message.substr(start + 1, end - start - 1).c_str());
    start = end;
  }
  return true;
}

// Runs the machine; `ready` is told "ok" and its notes, or the reason it could not start.
int Serve(const RunOptions& options, const std::function<void(const std::string&)>& ready) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (options.trace) KiSetTraceSink(&KiStderrTraceSink());
  {
    SimulatedMachine machine({options.folders, options.driverImage, options.realtime, options.adapterImage});
    MachineControlServer control(machine);
    std::string error;
    if (!machine.start(&error) || !control.start(options.folders.controlSocket(), &error)) {
      ready(error);
      return 1;
    }
    std::ofstream(options.folders.pidFile()) << getpid() << "\n";
    // "ok", then one note a line.
    std::string message = "ok";
    if (options.realtime && !machine.realtimeGranted()) {
      message += "\nthe host controller runs without real-time priority (no permission for SCHED_FIFO); "
                 "audio may glitch under load";
    }
    for (const std::string& note : machine.settingsNotes()) message += "\n" + note;
    ready(message);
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
      if (!PrintReadiness(message)) return;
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
      const int log =
          open(options.folders.logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  // Until the daemon closes its end: it writes once, or dies.
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(readiness[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(readiness[0]);
  if (!PrintReadiness(text.empty() ? "the machine stopped while starting" : text)) return 1;
  std::printf("Machine running (pid %d; state in %s, log in %s).\n", static_cast<int>(child),
              options.folders.state.c_str(), options.folders.logFile().c_str());
  return 0;
}
