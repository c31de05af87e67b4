#include "platform/kernel/pnp_work.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct WorkItem {
  PnpWorkKind kind;
  PDEVICE_OBJECT pdo;
};

struct WorkState {
  std::recursive_mutex operationLock;
  std::mutex queueLock;
  std::deque<WorkItem> queue;
  std::condition_variable workerWake;
  bool workerRunning = false;
  bool workerSignalled = false;
};

WorkState& work() {
  static auto* instance = new WorkState;
  return *instance;
}

// Operations this thread holds (the lock is recursive).
thread_local int operationDepth = 0;

bool takeWork(WorkItem* item) {
  WorkState& state = work();
  std::lock_guard guard(state.queueLock);
  if (state.queue.empty()) return false;
  *item = state.queue.front();
  state.queue.pop_front();
  return true;
}

bool workQueued() {
  WorkState& state = work();
  std::lock_guard guard(state.queueLock);
  return !state.queue.empty();
}

// The outermost operation's end. Work queued by a thread that found the lock taken is run here;
// work queued between the last look and the unlock is taken by that thread's own try, or by ours.
void finishOutermostOperation() {
  WorkState& state = work();
  for (;;) {
    WorkItem item;
    while (takeWork(&item)) KiRunPnpWork(item.kind, item.pdo);
    --operationDepth;
    state.operationLock.unlock();
    if (!workQueued() || !state.operationLock.try_lock()) return;
    ++operationDepth;
  }
}

void workerLoop() {
  WorkState& state = work();
  for (;;) {
    {
      std::unique_lock guard(state.queueLock);
      state.workerWake.wait(guard, [&] { return state.workerSignalled; });
      state.workerSignalled = false;
    }
    PnpOperation operation;
  }
}

void wakeWorker() {
  WorkState& state = work();
  std::lock_guard guard(state.queueLock);
  state.workerSignalled = true;
  if (!state.workerRunning) {
    state.workerRunning = true;
    // Lives as long as the process, like the state it waits on.
    std::thread(workerLoop).detach();
  }
  state.workerWake.notify_one();
}

}  // namespace

PnpOperation::PnpOperation() : systemContext_(nullptr) {
  PAGED_CODE();
  work().operationLock.lock();
  ++operationDepth;
}

PnpOperation::~PnpOperation() {
  if (operationDepth == 1) {
    finishOutermostOperation();
    return;
  }
  --operationDepth;
  work().operationLock.unlock();
}

void KiQueuePnpWork(PnpWorkKind kind, PDEVICE_OBJECT pdo) {
  WorkState& state = work();
  {
    std::lock_guard guard(state.queueLock);
    state.queue.push_back(WorkItem{kind, pdo});
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    wakeWorker();
    return;
  }
  if (operationDepth > 0 || !state.operationLock.try_lock()) return;
  ++operationDepth;
  CurrentProcessScope systemContext(nullptr);
  finishOutermostOperation();
}
