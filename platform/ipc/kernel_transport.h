#pragma once
// The one way user mode reaches the kernel stand-in. The Win32 stand-in (platform/win32) makes
// every kernel call through the transport installed here and never through the kernel directly,
// so the program can choose how its requests travel without its code changing:
//
//   in-process (InProcessTransport): the request runs in the kernel on the caller's thread, in
//     the context of the caller's LocalProcess;
//   over a socket (SocketTransport): the request travels to the kernel daemon, which runs it
//     in a KernelSession for this client and calls back into the client for its memory, its
//     handles and page mappings while the request runs.
//
// A program (or a test fixture) installs one transport at start, before any Win32 call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guiddef.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/user_handles.h"

// The kernel's file object as the transport names it to user mode: never 0, never reused.
using KernelFileId = uint64_t;

class KernelTransport {
 public:
  virtual ~KernelTransport() = default;

  // The handle table of the process this transport serves: the Win32 handles of its files and
  // events. The kernel resolves the process's handles through the same table.
  virtual UserHandleTable& handles() = 0;

  // Any user thread; each call blocks until the kernel has answered. None throws.

  // Opens the enabled device interface whose symbolic link is `path`. STATUS_OBJECT_NAME_NOT_FOUND
  // when there is none; otherwise as the kernel's open (the driver's create status, ...).
  virtual NTSTATUS openInterface(std::string_view path, KernelFileId* file) = 0;
  // Sends a buffered device-control request on `file`: `inputLength` bytes of `input` go to the
  // driver; when the request does not fail, the bytes it reports (at most `outputLength`) are
  // written to `output` and counted in `*bytesReturned` (0 otherwise). `input` and `output` may be
  // the same buffer. STATUS_INVALID_HANDLE when `file` is not open.
  virtual NTSTATUS deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                                   void* output, uint32_t outputLength, uint32_t* bytesReturned) = 0;
  // Closes `file` (cleanup and close reach the driver once no request of this process is running
  // on it). STATUS_INVALID_HANDLE when it is not open.
  virtual NTSTATUS close(KernelFileId file) = 0;
  // The symbolic links of the present (enabled) interfaces of `interfaceClass`, in the order the
  // kernel registered them.
  virtual NTSTATUS listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) = 0;

  // `listener` receives every later device broadcast (interface arrival and removal, suspend,
  // resume) in order, one at a time; it must be quick (post to a queue) and must not call back
  // into the transport. Returns the subscription, never 0 (0: the transport cannot deliver).
  virtual DeviceBroadcastSubscription subscribeBroadcasts(DeviceBroadcastListener listener) = 0;
  // Once this returns the listener is not called again. Unknown subscriptions are ignored.
  virtual void unsubscribeBroadcasts(DeviceBroadcastSubscription subscription) = 0;
};

// Any thread. Installs `transport` (null: none) and returns the previous one.
std::shared_ptr<KernelTransport> installKernelTransport(std::shared_ptr<KernelTransport> transport);
// Any thread. The installed transport, or null when none is.
std::shared_ptr<KernelTransport> currentKernelTransport();

// Installs a transport for a scope (a test fixture) and puts the previous one back at its end.
class KernelTransportScope {
 public:
  explicit KernelTransportScope(std::shared_ptr<KernelTransport> transport)
      : previous_(installKernelTransport(std::move(transport))) {}
  ~KernelTransportScope() { installKernelTransport(std::move(previous_)); }
  KernelTransportScope(const KernelTransportScope&) = delete;
  KernelTransportScope& operator=(const KernelTransportScope&) = delete;

 private:
  std::shared_ptr<KernelTransport> previous_;
};
