#pragma once
// One panel per user and machine runtime folder. The first start holds a lock file and serves a
// Unix socket beside it ("panel.lock", "panel.sock" in the runtime folder, which is the user's
// alone); a later start finds the lock taken, hands its command line to the socket and ends.
// The first instance reads each handed command line on the message thread.
//
// The framework's own guard cannot serve: its lock is one file for every user of the machine, and
// on Linux it never tells the running instance what the second start asked for.

#include <functional>
#include <string>

class SingleInstance {
 public:
  // `folder` is created (mode 0700) when missing.
  explicit SingleInstance(std::string folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Claim { Claimed, Taken, Unusable };
  // Takes the lock and starts serving the socket (connections wait until watch()): Claimed.
  // Taken when another instance holds the lock; Unusable (with `error`) when the folder, the lock
  // file or the socket cannot be had.
  Claim claim(std::string* error);
  // For a start that did not claim: sends `commandLine` to the running instance, waiting up to
  // `waitMs` for it to serve its socket (it may be starting). False when nobody took it.
  bool handOver(const std::string& commandLine, int waitMs = 2000) const;
  // Message thread, after claim(): each command line handed over is passed to `received`.
  void watch(std::function<void(const std::string&)> received);

  std::string socketPath() const { return folder_ + "/panel.sock"; }

 private:
  void acceptOne();

  std::string folder_;
  int lock_ = -1;
  int listener_ = -1;
  bool watching_ = false;
  std::function<void(const std::string&)> received_;
};
