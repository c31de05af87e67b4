#pragma once
// The daemon's one subscription to the kernel's device broadcasts, forwarded to every client
// process that asked for them, on its service connection, numbered in the kernel's order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/server_session.h"
#include "platform/kernel/device_broadcast.h"

class BroadcastHub {
 public:
  // Passive level: subscribes to the kernel's broadcasts until destroyed.
  BroadcastHub();
  ~BroadcastHub();
  BroadcastHub(const BroadcastHub&) = delete;
  BroadcastHub& operator=(const BroadcastHub&) = delete;

  // Any thread. `session` receives every broadcast made after this call on its service
  // connection (none without one); returns the number of the last broadcast made before it
  // (0: none yet).
  uint64_t add(ServerSession& session);

 private:
  void forward(const DeviceBroadcast& broadcast);

  std::mutex mutex_;
  // Channels, not sessions: a session must never be run down on the thread of a broadcast.
  std::vector<std::weak_ptr<ServiceChannel>> channels_;
  uint64_t sequence_ = 0;
  DeviceBroadcastSubscription subscription_ = 0;
};
