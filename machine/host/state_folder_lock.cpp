/*
 * Claims a state folder with an exclusive, non-blocking flock on its lock file, then writes this
 * process's pid and runtime folder into that file, so a machine that is later refused can quote
 * them through Holder(). The returned object owns the descriptor, and closing it lets the lock go.
 */
#include "machine/host/state_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

// What the holder wrote: "<pid>\n<runtime folder>\n".
std::string Holder(int fd) {
  char text[4096] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  // A failed read (got < 0) counts as empty text, which yields no pid line and so reads as
  // "another machine".
  std::istringstream lines(std::string(text, got > 0 ? static_cast<size_t>(got) : 0));
  std::string pid, runtime;
  std::getline(lines, pid);
  std::getline(lines, runtime);
  if (pid.empty()) return "another machine";
  return "the machine with pid " + pid + (runtime.empty() ? std::string() : " (sockets in " + runtime + ")");
}

}  // namespace

std::unique_ptr<StateFolderLock> StateFolderLock::acquire(const MachineFolders& folders, std::string* error) {
  const std::string path = folders.lockFile();
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock, beyond
  // this process.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot make the lock " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before Holder() and the string building can change errno.
    const int failure = errno;
    *error = failure == EWOULDBLOCK
                 ? "a machine is already running on the state folder " + folders.state + ": " + Holder(fd) +
                       "; stop it first or choose another state folder"
                 : "cannot lock " + path + ": " + std::strerror(failure);
    close(fd);
    return nullptr;
  }
  const std::string holder = std::to_string(getpid()) + "\n" + folders.runtime + "\n";
  // Truncating first keeps a longer text from an earlier holder from trailing after this one.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    *error = "cannot write the lock " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<StateFolderLock>(new StateFolderLock(fd));
}

StateFolderLock::~StateFolderLock() { close(fd_); }
