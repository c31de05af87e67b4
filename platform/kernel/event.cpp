/*
 * Implements kernel events in three ways, chosen per event. A notification event is one atomic
 * futex word. A synchronization event is a futex word plus a waiter count, updated under an
 * address-hashed mutex. An event shared with user mode is a non-blocking eventfd waited on with
 * ppoll. With a zero timeout KeWaitForSingleObject only polls; without one it blocks, and with one
 * it either steps a virtual clock or blocks until an absolute CLOCK_MONOTONIC deadline.
 */
#include "platform/kernel/event.h"
#include "platform/kernel/event_signal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/kernel/clock.h"
#include "platform/kernel/virtual_clock.h"

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Gives an atomic view of the plain int32_t field, so notification events are updated without a
// lock.
std::atomic_ref<int32_t> word(KEVENT* event) { return std::atomic_ref<int32_t>(event->signalState); }

timespec toTimespec(uint64_t nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                  static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
}

// Sleeps while the word holds `expected`, at most until the absolute CLOCK_MONOTONIC `deadline`.
void futexWait(KEVENT* event, int32_t expected, std::optional<uint64_t> deadline) {
  timespec until{};
  if (deadline) until = toTimespec(*deadline);
  // FUTEX_WAIT_BITSET takes an absolute timeout on CLOCK_MONOTONIC. The result is ignored because
  // every caller rechecks the word and the deadline.
  syscall(SYS_futex, &event->signalState, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWake(KEVENT* event, int count) {
  syscall(SYS_futex, &event->signalState, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

bool realDeadlinePassed(std::optional<uint64_t> deadline) {
  if (!deadline) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec) >= *deadline;
}

// Synchronization events keep two words in step, so their updates are serialised by one of a few
// locks chosen by the event's address (held only for a handful of instructions).
std::mutex& syncLock(KEVENT* event) {
  static std::array<std::mutex, 64> locks;
  // Events 16 bytes apart spread over the 64 locks; two events sharing a lock only serialise each
  // other.
  return locks[(reinterpret_cast<uintptr_t>(event) >> 4) % locks.size()];
}

// --- notification events on the futex word

constexpr uint32_t kSignalled = 1;
// Each set adds kOneSet, moving the count in bits 1 and up without touching bit 0.
constexpr uint32_t kOneSet = 2;

bool notificationReleasedSince(uint32_t seen, uint32_t now) {
  // A waiter counts as released when the event is signalled now or the set count moved. One that
  // saw 0 and finds 2 (set to 3, then reset) was released.
  return (now & kSignalled) != 0 || (now >> 1) != (seen >> 1);
}

NTSTATUS waitNotification(KEVENT* event, std::optional<uint64_t> deadline) {
  uint32_t seen = static_cast<uint32_t>(word(event).load());
  while ((seen & kSignalled) == 0) {
    // The kernel returns at once when the word no longer equals `seen`, so a set between the load
    // and the wait is not missed.
    futexWait(event, static_cast<int32_t>(seen), deadline);
    uint32_t now = static_cast<uint32_t>(word(event).load());
    if (notificationReleasedSince(seen, now)) return STATUS_SUCCESS;
    if (realDeadlinePassed(deadline)) return STATUS_TIMEOUT;
  }
  return STATUS_SUCCESS;
}

// --- synchronization events on the futex word (signalState: releases, waiters: registered)

bool syncSignalled(const KEVENT* event) { return event->signalState > event->waiters; }

// Used by zero-timeout polls: takes one release if any exists.
bool syncTake(KEVENT* event) {
  std::lock_guard<std::mutex> guard(syncLock(event));
  if (event->signalState == 0) return false;
  --event->signalState;
  return true;
}

NTSTATUS waitSynchronization(KEVENT* event, std::optional<uint64_t> deadline) {
  std::unique_lock<std::mutex> guard(syncLock(event));
  // A release that is already available is taken without registering as a waiter.
  if (event->signalState > 0) {
    --event->signalState;
    return STATUS_SUCCESS;
  }
  // Once registered, a later KeSetEvent sees signalState not above waiters, treats the event as
  // unsignalled and adds a release for this waiter.
  ++event->waiters;
  while (true) {
    // The mutex is dropped before sleeping. futexWait compares against 0, so a release added in
    // between makes it return at once.
    guard.unlock();
    futexWait(event, 0, deadline);
    guard.lock();
    if (event->signalState > 0) {
      --event->signalState;
      --event->waiters;
      return STATUS_SUCCESS;
    }
    if (realDeadlinePassed(deadline)) {
      --event->waiters;
      return STATUS_TIMEOUT;
    }
  }
}

// --- events on an eventfd

bool fdReadable(int fd) {
  pollfd request{fd, POLLIN, 0};
  return poll(&request, 1, 0) == 1 && (request.revents & POLLIN) != 0;
}

bool fdTake(int fd) {
  uint64_t count;
  // The fd is non-blocking, so an empty counter makes read fail instead of waiting. Only a full
  // 8-byte read counts as taken.
  return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool fdTryAcquire(KEVENT* event) {
  // A notification event is only checked, leaving the counter for other waiters; a synchronization
  // event consumes it.
  if (event->type == NotificationEvent) return fdReadable(event->fd);
  return fdTake(event->fd);
}

NTSTATUS waitFd(KEVENT* event, std::optional<uint64_t> deadline) {
  while (true) {
    timespec remaining{};
    if (deadline) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
      // The remaining time is recomputed each pass from the absolute deadline and clamped at zero
      // once the deadline has passed.
      remaining = toTimespec(*deadline > nowNs ? *deadline - nowNs : 0);
    }
    pollfd request{event->fd, POLLIN, 0};
    int ready = ppoll(&request, 1, deadline ? &remaining : nullptr, nullptr);
    if (ready == 1) {
      // Another waiter may have taken a synchronization event's count first; then poll again.
      if (event->type == NotificationEvent || fdTake(event->fd)) return STATUS_SUCCESS;
      continue;
    }
    // On timeout, one final try catches a set that raced with the deadline.
    if (ready == 0) return fdTryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    // EINTR restarts the loop with a fresh remaining time; any other poll error is reported as a
    // timeout.
    if (errno != EINTR) return STATUS_TIMEOUT;
  }
}

// --- common

bool tryAcquire(KEVENT* event) {
  if (event->fd >= 0) return fdTryAcquire(event);
  if (event->type == NotificationEvent) return (word(event).load() & kSignalled) != 0;
  return syncTake(event);
}

NTSTATUS blockingWait(KEVENT* event, std::optional<uint64_t> deadline) {
  if (event->fd >= 0) return waitFd(event, deadline);
  if (event->type == NotificationEvent) return waitNotification(event, deadline);
  return waitSynchronization(event, deadline);
}

}  // namespace

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->type = type;
  // A signalled notification event starts at 1 (bit set, count 0). A synchronization event with
  // one release and no waiters counts as signalled.
  event->signalState = state ? 1 : 0;
  event->fd = -1;
  event->waiters = 0;
}

void KiInitializeEventOnFd(PRKEVENT event, EVENT_TYPE type, int fd) {
  event->type = type;
  event->signalState = 0;
  event->fd = fd;
  event->waiters = 0;
  int flags = fcntl(fd, F_GETFL);
  // Adds only O_NONBLOCK, and only when it is missing, keeping the other flags.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void KiSignalEvent(PRKEVENT event) {
  if (event->fd < 0) {
    KeSetEvent(event, IO_NO_INCREMENT, 0);
    return;
  }
  uint64_t one = 1;
  // A full counter (EAGAIN) is already signalled.
  [[maybe_unused]] ssize_t written = write(event->fd, &one, sizeof one);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  if (event->fd >= 0) {
    // The previous state comes from a readability check made just before the write.
    LONG previous = fdReadable(event->fd) ? 1 : 0;
    KiSignalEvent(event);
    return previous;
  }
  if (event->type == NotificationEvent) {
    int32_t seen = word(event).load();
    do {
      // An event that is already signalled returns 1 without moving the count. Otherwise the count
      // rises and bit 0 is set in one compare-exchange, retried with the fresh value, and all
      // futex waiters are woken.
      if ((static_cast<uint32_t>(seen) & kSignalled) != 0) return 1;
    } while (!word(event).compare_exchange_weak(seen, static_cast<int32_t>((static_cast<uint32_t>(seen) + kOneSet) | kSignalled)));
    futexWake(event, INT_MAX);
    return 0;
  }
  std::lock_guard<std::mutex> guard(syncLock(event));
  LONG previous = syncSignalled(event) ? 1 : 0;
  // With two waiters and no releases, the first set makes signalState 1, still not above 2, so a
  // second set adds another and both waiters are released. A third set makes 3, signalling the
  // event itself, and a fourth returns 1.
  if (!previous) {
    ++event->signalState;
    futexWake(event, 1);
  }
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  if (event->fd >= 0) {
    LONG previous = fdReadable(event->fd) ? 1 : 0;
    fdTake(event->fd);
    return previous;
  }
  if (event->type == NotificationEvent) {
    // Clears only bit 0, so the set count that waiters compare against survives the reset.
    return (static_cast<uint32_t>(word(event).fetch_and(~static_cast<int32_t>(kSignalled))) & kSignalled) != 0 ? 1 : 0;
  }
  std::lock_guard<std::mutex> guard(syncLock(event));
  LONG previous = syncSignalled(event) ? 1 : 0;
  // Drops only the event's own release and keeps those already given to registered waiters:
  // signalState 3 with 2 waiters becomes 2.
  event->signalState = std::min(event->signalState, event->waiters);
  return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  if (event->fd >= 0) return fdReadable(event->fd) ? 1 : 0;
  if (event->type == NotificationEvent) return (word(event).load() & kSignalled) != 0 ? 1 : 0;
  std::lock_guard<std::mutex> guard(syncLock(event));
  return syncSignalled(event) ? 1 : 0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
  auto* event = static_cast<KEVENT*>(object);
  // A zero timeout only polls, which is why it is allowed above APC level.
  bool pollOnly = timeout != nullptr && timeout->QuadPart == 0;
  if (!pollOnly && KeGetCurrentIrql() > APC_LEVEL) {
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), APC_LEVEL, __LINE__, reinterpret_cast<uintptr_t>(object));
  }
  if (pollOnly) return tryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  if (timeout == nullptr) return blockingWait(event, std::nullopt);

  uint64_t deadline = KiDeadlineFromTimeout(*timeout);
  KernelClock& clock = KiCurrentClock();
  // Under a virtual clock the thread never sleeps. It polls and advances virtual time toward the
  // deadline until it acquires the event or reaches the deadline.
  if (VirtualClock* virtualClock = clock.asVirtual()) {
    while (!tryAcquire(event)) {
      if (virtualClock->nowNanoseconds() >= deadline) return STATUS_TIMEOUT;
      virtualClock->advanceStep(deadline);
    }
    return STATUS_SUCCESS;
  }
  // With the real clock the deadline goes to blockingWait, which compares it with CLOCK_MONOTONIC.
  return blockingWait(event, deadline);
}
