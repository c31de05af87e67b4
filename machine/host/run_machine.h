#pragma once
// `pellox-machine start`: runs a machine until it is told to stop, in the foreground or as a daemon.

#include <string>

#include "machine/host/machine_folders.h"

struct RunOptions {
  MachineFolders folders;
  std::string driverImage;
  std::string adapterImage;
  bool foreground = false;
  bool trace = false;
  bool realtime = true;
};

// Returns the program's exit code. As a daemon it returns once the machine is serving (0) or has
// failed to start (1, with the reason printed).
int RunMachine(const RunOptions& options);
