#pragma once
// The kernel daemon's system-call server. User processes connect to a Unix-domain
// SOCK_SEQPACKET socket and their requests run in a KernelSession of their own, on one thread
// per connection, with a RemoteProcess that calls back into them over the connection. A process
// opens one request connection per thread that has a request in flight and one service
// connection (SocketTransport does all of this).
//
// A peer of another user is refused even when the socket's permissions let it in. A client that
// exits or dies, between requests or in the middle of one, is run down like an exiting process:
// its callbacks fail, its files are closed (the drivers see cleanup and close), its mappings are
// forgotten; other clients are not disturbed. So is a client that misses a deadline (see
// RemoteProcess): nothing in the kernel waits on a client for longer than kClientAnswerDeadline.
//
// A flood of connections costs the daemon little: each peer process may hold at most
// kMaxConnectionsPerPeer connections at once (more are closed at once), a connection that does
// not say hello within kClientAnswerDeadline is closed, and a connection's thread and buffers are
// given back as soon as it ends.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "platform/base/ntstatus.h"
#include "platform/ipc/broadcast_hub.h"
#include "platform/ipc/server_session.h"

class PacketReceiver;

class KernelSocketServer {
 public:
  // Passive level. Listens at `socketPath` inside a folder the caller made (private to the
  // user); the socket file is made readable and writable by its owner only. A socket file left
  // by a server that is no longer running is replaced; any other file there is left alone. STATUS_INVALID_PARAMETER when the path
  // does not fit a socket address; STATUS_UNSUCCESSFUL when another server answers at the path
  // or the socket cannot be bound (folder missing, no permission); STATUS_INSUFFICIENT_RESOURCES
  // when no socket or thread can be made.
  static NTSTATUS start(const std::string& socketPath, std::unique_ptr<KernelSocketServer>* server);
  // Stops the server (see stop()).
  ~KernelSocketServer();
  KernelSocketServer(const KernelSocketServer&) = delete;
  KernelSocketServer& operator=(const KernelSocketServer&) = delete;

  // Passive level, any thread but a connection's. Stops accepting (the socket file is removed and
  // connections not yet accepted are reset), ends every connection and
  // joins every thread; the processes run down before it returns. A request still running in a
  // driver is waited for (its callbacks fail at once). Later calls do nothing.
  void stop();

  static constexpr size_t kMaxConnectionsPerPeer = 64;

  const std::string& path() const { return path_; }
  // Client processes that have not finished running down (tests wait on this to see a rundown).
  size_t processes() const;

 private:
  struct Connection {
    int socket = -1;
    pid_t peer = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  KernelSocketServer(std::string path, int listener, int wake);
  void acceptLoop();
  void serveConnection(Connection& connection);
  // The hello: finds or makes the process and serves the connection in its role.
  void serveAfterHello(Connection& connection, PacketReceiver& receiver);
  void reapFinished();
  void wakeAcceptLoop();

  const std::string path_;
  const int listener_;
  const int wake_;  // eventfd: a connection ended (reap it), or the server stops
  BroadcastHub broadcasts_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> liveProcesses_{0};
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::map<ProcessToken, std::weak_ptr<ServerSession>> sessions_;
};
