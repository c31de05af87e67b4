#pragma once
// Where a machine keeps its things. The state folder holds what survives a restart (the registry,
// the log, the lock naming the machine that runs on it); the runtime folder holds the sockets and
// the pid file of the running machine. The runtime folder is private to its user (mode 0700): the
// kernel socket inside it is the whole of the machine's access control, so a folder that others
// can enter, or that someone else owns, is refused rather than used. The state folder and its
// registry folder must be the user's and writable by nobody else: a machine run by root would
// otherwise write wherever a link planted there points.

#include <string>

struct MachineFolders {
  std::string state;
  std::string runtime;

  std::string registry() const { return state + "/registry"; }
  std::string kernelSocket() const { return runtime + "/kernel.sock"; }
  std::string controlSocket() const { return runtime + "/machine.sock"; }
  std::string pidFile() const { return runtime + "/machine.pid"; }
  std::string logFile() const { return state + "/machine.log"; }
  std::string lockFile() const { return state + "/machine.lock"; }
};

// The folders to use: the given ones, else PELLOX_STATE_DIR / PELLOX_RUNTIME_DIR, else
// $XDG_STATE_HOME/pellox (~/.local/state/pellox, with the home folder from the user database when
// HOME is not set; empty when there is none) and $XDG_RUNTIME_DIR/pellox (/tmp/pellox-<uid>).
MachineFolders ResolveMachineFolders(const std::string& state = {}, const std::string& runtime = {});

// Creates the folders where missing (mode 0700; the state folder with the registry folder
// inside). Returns false with a sentence for the user in *error when a folder cannot be made,
// the runtime folder is not ours alone, or others could write in the state or registry folder.
bool PrepareMachineFolders(const MachineFolders& folders, std::string* error);
