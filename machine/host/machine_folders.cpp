#include "machine/host/machine_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string DefaultState() {
  if (std::string dir = FromEnvironment("XDG_STATE_HOME"); !dir.empty()) return dir + "/pellox";
  if (std::string home = FromEnvironment("HOME"); !home.empty()) return home + "/.local/state/pellox";
  return "/tmp/pellox-state-" + std::to_string(getuid());
}

std::string DefaultRuntime() {
  if (std::string dir = FromEnvironment("XDG_RUNTIME_DIR"); !dir.empty()) return dir + "/pellox";
  return "/tmp/pellox-" + std::to_string(getuid());
}

bool MakeFolder(const std::string& path, mode_t mode, std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), code);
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
  if (!MakeFolder(folders.state, 0700, error) || !MakeFolder(folders.registry(), 0700, error)) return false;
  if (!MakeFolder(folders.runtime, 0700, error)) return false;
  struct stat info {};
  if (lstat(folders.runtime.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = folders.runtime + " is not a folder";
    return false;
  }
  if (info.st_uid != getuid()) {
    *error = folders.runtime + " belongs to another user; choose another runtime folder";
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    *error = folders.runtime + " can be entered by other users; make it private (chmod 700) or choose another";
    return false;
  }
  return true;
}
