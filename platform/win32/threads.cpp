/*
 * Backs Win32 thread handles with detached pthreads. CreateThread builds a ThreadObject, hands the
 * new thread its own shared_ptr to it and waits until that thread has published its Linux id; it
 * then stores the record as a local object that becomes signalled when the routine returns. The
 * priority, exit-code and cancel calls look the record up by handle and touch only its atomics and
 * descriptors. While a CancellableCall is alive on a thread, CancelSynchronousIo writes that
 * thread's cancel descriptor.
 */
#include "platform/win32/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <semaphore>

#include "platform/win32/local_objects.h"
#include "platform/win32/thread_internal.h"
#include "platform/win32/thread_scheduling.h"
#include "platform/win32/win32_errors.h"

namespace {

// 1 MiB; any smaller stackSize is raised to this.
constexpr SIZE_T kSmallestStack = SIZE_T{1} << 20;

class ThreadObject : public LocalObject {
 public:
  // Both eventfds start at zero and never block; one that could not be made is negative, which
  // CreateThread reports as ERROR_NOT_ENOUGH_MEMORY.
  ThreadObject()
      : exitDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cancelDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadObject() override {
    if (exitDescriptor >= 0) close(exitDescriptor);
    if (cancelDescriptor >= 0) close(cancelDescriptor);
  }
  int signalDescriptor() const override { return exitDescriptor; }

  const int exitDescriptor;    // readable once the routine has returned
  const int cancelDescriptor;  // written by CancelSynchronousIo while a cancellable call runs
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  pthread_t thread{};
  std::atomic<pid_t> linuxThreadId{0};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> inCancellableCall{false};
  // Released by the new thread once linuxThreadId is stored, so CreateThread can report the id.
  std::binary_semaphore identified{0};
};

// Set only on threads made by CreateThread; on other threads CancellableCall finds nothing.
thread_local std::shared_ptr<ThreadObject> currentThread;

// Reading an eventfd resets its count to zero; on an empty one the nonblocking read just fails.
void drain(int descriptor) {
  uint64_t count;
  [[maybe_unused]] ssize_t taken = read(descriptor, &count, sizeof count);
}

void* runThread(void* argument) {
  // The thread holds its own record, so closing its handle early leaves the record intact.
  std::unique_ptr<std::shared_ptr<ThreadObject>> handedOver(static_cast<std::shared_ptr<ThreadObject>*>(argument));
  currentThread = std::move(*handedOver);
  ThreadObject& self = *currentThread;
  // Stored before identified is released, so CreateThread never reads 0.
  self.linuxThreadId.store(gettid(), std::memory_order_release);
  self.identified.release();
  self.exitCode.store(self.start(self.parameter), std::memory_order_release);
  const uint64_t one = 1;
  // The handle becomes signalled only after exitCode holds the routine's result.
  [[maybe_unused]] ssize_t written = write(self.exitDescriptor, &one, sizeof one);
  // Drops this thread's reference; the record lives on while a handle refers to it.
  currentThread.reset();
  return nullptr;
}

bool knownPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL: return true;
    default: return false;
  }
}

// The nice value that stands for a priority below time-critical.
int niceValueOf(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    // NORMAL, and TIME_CRITICAL, which SetThreadPriority never passes here, map to 0.
    default: return 0;
  }
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr || (creationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto record = std::make_shared<ThreadObject>();
  if (record->exitDescriptor < 0 || record->cancelDescriptor < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  record->start = start;
  record->parameter = parameter;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nothing joins the pthread; waiters use the exit descriptor instead.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackSize > kSmallestStack ? stackSize : kSmallestStack);
  // The thread takes ownership of this heap copy in runThread; it is deleted here only when no
  // thread was made.
  auto* handedOver = new std::shared_ptr<ThreadObject>(record);
  const int failed = pthread_create(&record->thread, &attributes, runThread, handedOver);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete handedOver;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  record->identified.acquire();
  if (threadId != nullptr) *threadId = static_cast<DWORD>(record->linuxThreadId.load(std::memory_order_acquire));
  return insertLocalObject(std::move(record));
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  std::shared_ptr<ThreadObject> record = findLocalObjectOf<ThreadObject>(thread);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!knownPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A thread that has ended has nothing left to schedule; its priority is still recorded.
  if (record->exitCode.load(std::memory_order_acquire) == STILL_ACTIVE) {
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
      // The result is ignored: a refused request leaves the thread as it was, and the call still
      // succeeds.
      requestRealTime(record->thread, kTimeCriticalRealTimeLevel);
    } else {
      leaveRealTime(record->thread);
      // Given a thread id, setpriority changes that thread's nice value; THREAD_PRIORITY_LOWEST,
      // for example, gives 10.
      setpriority(PRIO_PROCESS, static_cast<id_t>(record->linuxThreadId.load()), niceValueOf(priority));
    }
  }
  // Stored even when the thread has ended or the system refused, so GetThreadPriority returns what
  // was asked.
  record->priority.store(priority);
  return 1;
}

int GetThreadPriority(HANDLE thread) {
  std::shared_ptr<ThreadObject> record = findLocalObjectOf<ThreadObject>(thread);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return record->priority.load();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  std::shared_ptr<ThreadObject> record = findLocalObjectOf<ThreadObject>(thread);
  if (record == nullptr || exitCode == nullptr) {
    SetLastError(record == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  *exitCode = record->exitCode.load(std::memory_order_acquire);
  return 1;
}

BOOL CancelSynchronousIo(HANDLE thread) {
  std::shared_ptr<ThreadObject> record = findLocalObjectOf<ThreadObject>(thread);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!record->inCancellableCall.load(std::memory_order_acquire)) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  const uint64_t one = 1;
  // The count stays set until the next CancellableCall on that thread drains it.
  [[maybe_unused]] ssize_t written = write(record->cancelDescriptor, &one, sizeof one);
  return 1;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

CancellableCall::CancellableCall() {
  // On a thread without a record, descriptor_ stays -1 and the call cannot be cancelled.
  if (currentThread == nullptr) return;
  // A cancel that came too late for the previous call must not end this one.
  drain(currentThread->cancelDescriptor);
  currentThread->inCancellableCall.store(true, std::memory_order_release);
  descriptor_ = currentThread->cancelDescriptor;
}

CancellableCall::~CancellableCall() {
  if (descriptor_ < 0) return;
  currentThread->inCancellableCall.store(false, std::memory_order_release);
}
