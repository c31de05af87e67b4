#pragma once
// The kernel's side of one client process: the files it opened, and the requests it makes, each
// run in the context of that process. Every transport ends here: the in-process transport calls
// it on the client's own thread; the socket server calls it on the thread serving the client's
// connection, with a UserProcess that calls back over that connection.
//
// Files are named by ids that are never reused. A close takes the file out of the table at once;
// its cleanup and close requests reach the driver when the last request still running on it
// has finished, so a close racing a request never frees a file object under it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/guiddef.h"
#include "platform/ipc/kernel_transport.h"
#include "platform/kernel/process.h"

class KernelSession {
 public:
  explicit KernelSession(std::shared_ptr<UserProcess> process);
  // Closes every file the client left open, as the exit of a process closes its handles.
  ~KernelSession();
  KernelSession(const KernelSession&) = delete;
  KernelSession& operator=(const KernelSession&) = delete;

  // Passive level, any thread: as the KernelTransport operations of the same names.
  NTSTATUS openInterface(std::string_view path, KernelFileId* file);
  NTSTATUS deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                           void* output, uint32_t outputLength, uint32_t* bytesReturned);
  NTSTATUS close(KernelFileId file);
  NTSTATUS listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths);

  // Files open now (for leak checks in tests).
  size_t openFiles() const;

 private:
  class OpenFile;

  std::shared_ptr<OpenFile> find(KernelFileId file) const;

  const std::shared_ptr<UserProcess> process_;
  mutable std::mutex mutex_;
  std::unordered_map<KernelFileId, std::shared_ptr<OpenFile>> files_;
  KernelFileId nextId_ = 1;
};
