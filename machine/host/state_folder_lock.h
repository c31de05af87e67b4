#pragma once
// Which machine runs on a state folder. The running machine holds an exclusive lock on
// <state>/machine.lock for its whole life, with its pid and runtime folder written inside, so a
// second machine on the same folder (whose registry writes would cross the first one's) is
// refused with a sentence naming the first. The lock goes with the process however it ends, so
// a killed machine never leaves a folder locked.

#include <memory>
#include <string>

#include "machine/host/machine_folders.h"

class StateFolderLock {
 public:
  // Null with a sentence for the user in *error when another machine holds the folder or the
  // lock file cannot be made (a link is never followed to make it).
  static std::unique_ptr<StateFolderLock> acquire(const MachineFolders& folders, std::string* error);
  ~StateFolderLock();
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;

 private:
  explicit StateFolderLock(int fd) : fd_(fd) {}
  int fd_;
};
