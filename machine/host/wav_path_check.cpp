/*
 * Decides, with stat and never by opening, whether a user's path may go to the WAV reader or
 * writer: only a regular file passes, or a name with nothing there when recording.
 */
#include "machine/host/wav_path_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Called only for non-regular files, so the last return covers any type not tested above.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

bool CheckWavPath(const std::string& path, WavPathUse use, bool* existed, std::string* error) {
  // stat, not open: opening a named pipe would wait for its other end.
  struct stat info {};
  *existed = stat(path.c_str(), &info) == 0;
  if (!*existed) {
    // Only a missing entry (ENOENT) is allowed when writing; other stat failures, such as
    // permission denied, are refused even then.
    if (use == WavPathUse::Write && errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + " is " + KindOf(info.st_mode) + "; the machine " +
             (use == WavPathUse::Read ? "plays" : "records into") + " WAV files only";
    return false;
  }
  return true;
}
