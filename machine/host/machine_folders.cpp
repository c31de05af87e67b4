/*
 * Works out where the machine's state and runtime folders are, and makes sure they exist and are
 * fit to use. ResolveMachineFolders takes each path from the caller, else from a PELLOX_
 * environment variable, else from XDG or home-folder defaults. PrepareMachineFolders then handles
 * the state folder, its registry folder and the runtime folder in that order, each through
 * MakeFolder followed by CheckFolder. A folder that already exists passes MakeFolder and is judged
 * only by CheckFolder, so a wrong owner or mode is refused, never changed.
 */
#include "machine/host/machine_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// An unset variable and one set to an empty string both give an empty string, which callers treat
// as not chosen.
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Never a shared folder such as /tmp, where another user could make the folder first: without
// HOME, the home folder the user database gives; without that, none (the user must choose).
std::string DefaultState() {
  if (std::string dir = FromEnvironment("XDG_STATE_HOME"); !dir.empty()) return dir + "/pellox";
  if (std::string home = FromEnvironment("HOME"); !home.empty()) return home + "/.local/state/pellox";
  if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') {
    return std::string(user->pw_dir) + "/.local/state/pellox";
  }
  return {};
}

std::string DefaultRuntime() {
  if (std::string dir = FromEnvironment("XDG_RUNTIME_DIR"); !dir.empty()) return dir + "/pellox";
  return "/tmp/pellox-" + std::to_string(getuid());
}

// A folder of ours that nobody else may change: the runtime folder (`othersMayEnter` false) is
// private; the state folder may be readable by others, never writable.
bool CheckFolder(const std::string& path, const char* what, bool othersMayEnter, std::string* error) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused here as not a folder, even when it
  // points to a good one.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "the " + std::string(what) + " " + path + " is not a folder";
    return false;
  }
  if (info.st_uid != getuid()) {
    *error = "the " + std::string(what) + " " + path + " belongs to another user; choose another";
    return false;
  }
  // Example: mode 0755 passes for the state folder (0755 & 022 is 0) but is refused for the
  // runtime folder (0755 & 077 is 055).
  if (!othersMayEnter && (info.st_mode & 077) != 0) {
    *error = "the " + std::string(what) + " " + path +
             " can be entered by other users; make it private (chmod 700) or choose another";
    return false;
  }
  if ((info.st_mode & 022) != 0) {
    *error = "the " + std::string(what) + " " + path +
             " can be written by other users; make it yours alone (chmod go-w) or choose another";
    return false;
  }
  return true;
}

bool MakeFolder(const std::string& path, mode_t mode, std::string* error) {
  std::error_code code;
  // Errors from making the parents are ignored here; mkdir below then fails and reports its own
  // reason.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), code);
  // EEXIST counts as success, so a folder left by an earlier run is reused; the mode applies only
  // to a folder made here, and the process umask can narrow it further.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

MachineFolders ResolveMachineFolders(const std::string& state, const std::string& runtime) {
  MachineFolders folders;
  folders.state = !state.empty() ? state : FromEnvironment("PELLOX_STATE_DIR");
  if (folders.state.empty()) folders.state = DefaultState();
  folders.runtime = !runtime.empty() ? runtime : FromEnvironment("PELLOX_RUNTIME_DIR");
  if (folders.runtime.empty()) folders.runtime = DefaultRuntime();
  return folders;
}

bool PrepareMachineFolders(const MachineFolders& folders, std::string* error) {
  if (folders.state.empty()) {
    *error = "no state folder: neither XDG_STATE_HOME nor HOME is set and the user has no home folder; "
             "choose one with --state";
    return false;
  }
  if (!MakeFolder(folders.state, 0700, error) || !CheckFolder(folders.state, "state folder", true, error)) return false;
  if (!MakeFolder(folders.registry(), 0700, error) ||
      !CheckFolder(folders.registry(), "registry folder", true, error)) {
    return false;
  }
  return MakeFolder(folders.runtime, 0700, error) && CheckFolder(folders.runtime, "runtime folder", false, error);
}
