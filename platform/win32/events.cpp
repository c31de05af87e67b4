/*
 * Implements Win32 events on descriptors that the transport's handle table hands out. Each call
 * first resolves the handle through EventDescriptor to a duplicate it owns for the duration of the
 * call. With that duplicate, SetEvent writes to signal, ResetEvent reads to clear, and a wait
 * polls for readability. An auto-reset wait then reads as well, which consumes the signal. Handles
 * of local objects (threads) are waited on through their signal descriptor, and that wait consumes
 * nothing.
 */
#include "platform/win32/events.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/ipc/kernel_transport.h"
#include "platform/win32/local_objects.h"
#include "platform/win32/win32_errors.h"

namespace {

// A duplicate of an event's descriptor for the length of one call, so a concurrent CloseHandle
// cannot close it under us.
class EventDescriptor {
 public:
  // Leaves fd_ at -1 on every failure, which is the test callers use before reading error().
  explicit EventDescriptor(HANDLE handle) {
    std::shared_ptr<KernelTransport> transport = currentKernelTransport();
    if (transport == nullptr) {
      error_ = ERROR_NOT_READY;
      return;
    }
    ResolvedUserHandle resolved;
    const NTSTATUS status = transport->handles().resolve(handle, &resolved);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
      error_ = ERROR_TOO_MANY_OPEN_FILES;
    } else if (!NT_SUCCESS(status) || resolved.kind != UserObjectKind::Event) {
      // The resolve succeeded but found some other kind of object, so the duplicate it made still
      // has to be closed.
      if (NT_SUCCESS(status)) close(resolved.fd);
      error_ = ERROR_INVALID_HANDLE;
    } else {
      fd_ = resolved.fd;
      manualReset_ = resolved.manualReset;
    }
  }
  ~EventDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  EventDescriptor(const EventDescriptor&) = delete;
  EventDescriptor& operator=(const EventDescriptor&) = delete;

  int fd() const { return fd_; }
  bool manualReset() const { return manualReset_; }
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  bool manualReset_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

uint64_t monotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

// Whether the event's descriptor became readable within `timeoutMs` (-1: no limit).
bool waitReadable(int fd, int timeoutMs) {
  // The retry on EINTR happens only when there is no limit. An interrupted timed poll returns
  // false, and WaitForSingleObject then works out the remaining time from its deadline.
  pollfd request{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&request, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR && timeoutMs < 0);
  return ready == 1 && (request.revents & POLLIN) != 0;
}

// A wait on a descriptor that stays readable once signalled (a thread's end).
DWORD waitSignalled(int fd, DWORD milliseconds) {
  // INFINITE becomes -1, meaning no limit. Anything larger than poll can accept is capped at
  // INT_MAX milliseconds.
  const int timeoutMs = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(milliseconds, INT_MAX));
  pollfd request{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&request, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready == 1 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

// The transport check comes first, so without one even a named event fails with ERROR_NOT_READY.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE event = transport->handles().createEvent(manualReset != 0, initialState != 0);
  if (event == nullptr) SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return event;
}

BOOL SetEvent(HANDLE event) {
  EventDescriptor descriptor(event);
  if (descriptor.fd() < 0) {
    SetLastError(descriptor.error());
    return 0;
  }
  // Writing 1 adds to the eventfd counter, and a counter above zero is what makes the descriptor
  // readable, which means signalled.
  const uint64_t one = 1;
  // EAGAIN only when the counter is near its limit, which leaves the event signalled anyway.
  [[maybe_unused]] ssize_t written = write(descriptor.fd(), &one, sizeof one);
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  EventDescriptor descriptor(event);
  if (descriptor.fd() < 0) {
    SetLastError(descriptor.error());
    return 0;
  }
  uint64_t count;
  // A read takes the counter and leaves it at zero, so the descriptor stops being readable.
  [[maybe_unused]] ssize_t taken = read(descriptor.fd(), &count, sizeof count);  // EAGAIN: already clear
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // Local handles (threads) never reach the handle table; their descriptor stays readable once the
  // thread has ended.
  if (isLocalHandle(handle)) {
    std::shared_ptr<LocalObject> object = findLocalObject(handle);
    if (object == nullptr || object->signalDescriptor() < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return waitSignalled(object->signalDescriptor(), milliseconds);
  }
  EventDescriptor descriptor(handle);
  if (descriptor.fd() < 0) {
    SetLastError(descriptor.error());
    return WAIT_FAILED;
  }
  const bool unlimited = milliseconds == INFINITE;
  // The deadline is measured on the monotonic clock. For INFINITE it is computed but never read.
  const uint64_t deadline = monotonicMilliseconds() + (unlimited ? 0 : milliseconds);
  for (;;) {
    int timeoutMs = -1;
    if (!unlimited) {
      const uint64_t now = monotonicMilliseconds();
      // Recomputed on each pass. For example, with a 100 ms limit and 30 ms already spent, the
      // next poll gets 70 ms; once the deadline has passed, it polls with 0.
      timeoutMs = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    }
    if (waitReadable(descriptor.fd(), timeoutMs)) {
      // A manual-reset event keeps its counter, so every waiter sees it signalled until
      // ResetEvent.
      if (descriptor.manualReset()) return WAIT_OBJECT_0;
      uint64_t count;
      // An auto-reset wait succeeds only if its own read takes the counter. That read clears the
      // event, so exactly one waiter wins it.
      if (read(descriptor.fd(), &count, sizeof count) == sizeof count) return WAIT_OBJECT_0;
      // Another waiter took the signal first: wait on for what is left of the time.
    } else if (!unlimited && monotonicMilliseconds() >= deadline) {
      return WAIT_TIMEOUT;
    }
  }
}
