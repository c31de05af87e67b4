/*
 * Implements each thread's message queue and the registry that maps thread identifiers to queues.
 * ofCallingThread creates a thread's queue on first use and registers it for PostThreadMessageA,
 * and a thread_local destructor tears it down when the thread exits. All queue state sits under
 * one mutex. Each change to posts, sends or the quit flag calls updateWakeLocked so the eventfd
 * mirrors it, and each change to timers calls armTimerLocked so the timerfd fires at the earliest
 * due time. The epoll descriptor is therefore readable while something waits or a timer is due,
 * and the condition variable wakes owners and waiting senders.
 */
#include "platform/win32/message_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_map>

#include "platform/win32/window_internal.h"

namespace {

// The queues of live threads by thread identifier, for PostThreadMessageA.
struct QueuesByThread {
  std::mutex mutex;
  // These are weak references, so the registry never keeps a queue alive, and ofThread returns
  // null once the last strong reference is gone.
  std::unordered_map<DWORD, std::weak_ptr<MessageQueue>> queues;
};

QueuesByThread& queuesByThread() {
  static QueuesByThread* const instance = new QueuesByThread;  // threads may end after main
  return *instance;
}

// Ends the thread's queue when the thread ends.
struct ThreadQueue {
  std::shared_ptr<MessageQueue> queue;
  DWORD threadId = 0;
  // Runs at thread exit. The registry entry goes first so PostThreadMessageA stops finding the
  // queue. The thread's windows are then destroyed while the queue still works, and end() last
  // refuses further posts and releases waiting senders.
  ~ThreadQueue() {
    if (queue == nullptr) return;
    {
      QueuesByThread& registry = queuesByThread();
      std::lock_guard lock(registry.mutex);
      registry.queues.erase(threadId);
    }
    destroyWindowsOfEndingThread(*queue);
    queue->end();
  }
};

// There is one per thread, and its destructor is what ends that thread's queue.
thread_local ThreadQueue threadQueue;

int checked(int result, const char* what) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

}  // namespace

uint64_t messageClockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Example: 5 s and 250,000,000 ns give 5250.
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

bool MessageFilter::admits(HWND messageWindow, UINT message) const {
  if (window != nullptr && messageWindow != window) return false;
  // Example: first 0x100 and last 0x108 admit 0x102 but not 0x109. A non-null filter window
  // rejects other windows' messages and thread messages with a null window.
  return (first == 0 && last == 0) || (message >= first && message <= last);
}

std::shared_ptr<MessageQueue> MessageQueue::ofCallingThread() {
  // Registration happens only on first use, under the registry lock, keyed by the kernel thread id
  // from gettid.
  if (threadQueue.queue == nullptr) {
    threadQueue.queue = std::make_shared<MessageQueue>();
    threadQueue.threadId = static_cast<DWORD>(gettid());
    QueuesByThread& registry = queuesByThread();
    std::lock_guard lock(registry.mutex);
    registry.queues[threadQueue.threadId] = threadQueue.queue;
  }
  return threadQueue.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::ofThread(DWORD threadId) {
  QueuesByThread& registry = queuesByThread();
  std::lock_guard lock(registry.mutex);
  auto found = registry.queues.find(threadId);
  return found != registry.queues.end() ? found->second.lock() : nullptr;
}

std::shared_ptr<MessageQueue> MessageQueue::ofCallingThreadIfAny() { return threadQueue.queue; }

MessageQueue::MessageQueue() {
  // A thread without descriptors left cannot have a queue; that is a broken process, not an
  // error a caller could act on.
  wake_ = checked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  timer_ = checked(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
  epoll_ = checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  // Both descriptors are level-triggered members of one epoll set, so the set's descriptor is
  // readable while either of them is.
  for (int fd : {wake_, timer_}) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    checked(epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest), "epoll_ctl");
  }
}

MessageQueue::~MessageQueue() {
  close(epoll_);
  close(timer_);
  close(wake_);
}

void MessageQueue::updateWakeLocked() {
  // wakeSignalled_ records whether the eventfd holds a count. A write happens only on the change
  // to waiting and a read only on the change back, so the counter stays at 0 or 1.
  const bool waiting = !posted_.empty() || !sends_.empty() || quit_;
  if (waiting == wakeSignalled_) return;
  if (waiting) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
  } else {
    uint64_t count;
    [[maybe_unused]] ssize_t taken = read(wake_, &count, sizeof count);
  }
  wakeSignalled_ = waiting;
}

void MessageQueue::armTimerLocked() {
  itimerspec when{};
  // With no timers, `when` stays all zero, which disarms the timerfd.
  if (!timers_.empty()) {
    const uint64_t due =
        std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          return a.dueMs < b.dueMs;
        })->dueMs;
    // Absolute, so a due time already past fires at once; never zero, which would disarm.
    when.it_value.tv_sec = static_cast<time_t>(due / 1000);
    // Example: due 12345 ms gives 12 s and 345,000,001 ns.
    when.it_value.tv_nsec = static_cast<long>(due % 1000) * 1'000'000 + 1;
  }
  // Setting the timer also clears the expirations not yet read, so the descriptor is readable
  // only while a timer is due.
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

bool MessageQueue::post(const MSG& message, std::shared_ptr<void> payload) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  posted_.push_back({message, std::move(payload)});
  // The time is stamped here, under the lock, so a posted message carries the moment it was
  // queued.
  posted_.back().message.time = static_cast<DWORD>(messageClockMs());
  // arrivals_ is bumped for posts, sends and quits alike, so waitForArrivalAfter notices any of
  // them.
  ++arrivals_;
  updateWakeLocked();
  changed_.notify_all();
  return true;
}

bool MessageQueue::deliverSend(const std::shared_ptr<PendingSend>& send) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    sends_.push_back(send);
    ++arrivals_;
    updateWakeLocked();
  }
  // The owner may itself be waiting for the answer to a send of its own.
  changed_.notify_all();
  return true;
}

void MessageQueue::postQuit(int exitCode) {
  std::lock_guard lock(mutex_);
  quit_ = true;
  quitCode_ = exitCode;
  ++arrivals_;
  updateWakeLocked();
  changed_.notify_all();
}

// This is called on the sender's queue, whose mutex guards the answered flag that
// waitForAnswerOrSend checks.
void MessageQueue::answer(PendingSend& send, LRESULT result) {
  {
    std::lock_guard lock(mutex_);
    send.result = result;
    send.answered = true;
  }
  changed_.notify_all();
}

std::shared_ptr<PendingSend> MessageQueue::takeSend() {
  std::lock_guard lock(mutex_);
  if (sends_.empty()) return nullptr;
  std::shared_ptr<PendingSend> send = std::move(sends_.front());
  sends_.pop_front();
  updateWakeLocked();
  return send;
}

bool MessageQueue::take(const MessageFilter& filter, bool remove, MSG* message) {
  // This runs before the lock is taken, since retained_ belongs to the owner thread alone.
  if (remove) releaseIdlePayloads();
  std::lock_guard lock(mutex_);
  auto posted = std::find_if(posted_.begin(), posted_.end(), [&](const Posted& entry) {
    return filter.admits(entry.message.hwnd, entry.message.message);
  });
  if (posted != posted_.end()) {
    *message = posted->message;
    if (remove) {
      // The payload moves to retained_, so lParam still points into live memory until
      // DispatchMessageA has run the procedure.
      if (posted->payload != nullptr) retained_.push_back(std::move(posted->payload));
      posted_.erase(posted);
      updateWakeLocked();
    }
    return true;
  }
  // The filter's own window is passed in, so a window filter never blocks WM_QUIT, and only the
  // number range decides.
  if (quit_ && filter.admits(filter.window, WM_QUIT)) {
    *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, static_cast<DWORD>(messageClockMs()), {}, 0};
    if (remove) {
      quit_ = false;
      updateWakeLocked();
    }
    return true;
  }
  const uint64_t now = messageClockMs();
  Timer* due = nullptr;
  for (Timer& timer : timers_) {
    // Among the due timers the filter admits, the one due earliest is chosen.
    if (timer.dueMs <= now && filter.admits(timer.window, WM_TIMER) && (due == nullptr || timer.dueMs < due->dueMs)) {
      due = &timer;
    }
  }
  if (due == nullptr) return false;
  *message = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->procedure), static_cast<DWORD>(now),
                 {}, 0};
  if (remove) {
    // Removal reschedules the timer one period from now, so a timer that has been due for several
    // periods still yields one WM_TIMER, and a zero period leaves it due at once.
    due->dueMs = now + due->periodMs;
    armTimerLocked();
  }
  return true;
}

size_t MessageQueue::waiting() {
  std::lock_guard lock(mutex_);
  const uint64_t now = messageClockMs();
  return posted_.size() + (quit_ ? 1 : 0) +
         static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(), [&](const Timer& timer) { return timer.dueMs <= now; }));
}

uint64_t MessageQueue::arrivals() {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void MessageQueue::waitForArrivalAfter(uint64_t seen) {
  std::unique_lock lock(mutex_);
  // A pending send also ends the wait, because the owner must answer it even when no new arrival
  // was counted.
  const auto arrived = [&] { return arrivals_ != seen || !sends_.empty(); };
  if (timers_.empty()) {
    changed_.wait(lock, arrived);
    return;
  }
  const uint64_t due =
      std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.dueMs < b.dueMs;
      })->dueMs;
  const uint64_t now = messageClockMs();
  // One millisecond more, so the timer is due by the clock it is counted in when the wait ends.
  const uint64_t waitMs = due > now ? due - now + 1 : 0;
  changed_.wait_for(lock, std::chrono::milliseconds(waitMs), arrived);
}

bool MessageQueue::waitForAnswerOrSend(const PendingSend& send) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return send.answered || !sends_.empty(); });
  return send.answered;
}

UINT_PTR MessageQueue::setTimer(HWND window, UINT_PTR timerId, UINT periodMs, TIMERPROC procedure) {
  std::lock_guard lock(mutex_);
  auto existing = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
    return timer.window == window && timer.id == timerId;
  });
  // A null-window pair that is not already live gets a fresh identifier, whatever id the caller
  // passed. A live pair is restarted instead.
  if (window == nullptr && existing == timers_.end()) {
    // Thread timers get identifiers of their own, never one in use.
    do {
      timerId = nextThreadTimerId_++;
    } while (std::any_of(timers_.begin(), timers_.end(),
                         [&](const Timer& timer) { return timer.window == nullptr && timer.id == timerId; }));
  }
  // A restart moves the due time to one period from now, even when the old due time was sooner.
  const uint64_t due = messageClockMs() + periodMs;
  if (existing != timers_.end()) {
    existing->periodMs = periodMs;
    existing->procedure = procedure;
    existing->dueMs = due;
  } else {
    timers_.push_back({window, timerId, periodMs, procedure, due});
  }
  armTimerLocked();
  return timerId;
}

bool MessageQueue::killTimer(HWND window, UINT_PTR timerId) {
  std::lock_guard lock(mutex_);
  auto existing = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
    return timer.window == window && timer.id == timerId;
  });
  if (existing == timers_.end()) return false;
  timers_.erase(existing);
  armTimerLocked();
  return true;
}

bool MessageQueue::hasTimerProcedure(HWND window, UINT_PTR timerId, TIMERPROC procedure) {
  std::lock_guard lock(mutex_);
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& timer) {
    return timer.window == window && timer.id == timerId && timer.procedure == procedure;
  });
}

void MessageQueue::forgetWindow(HWND window) {
  // It is declared before the lock guard, so it is destroyed after the lock is released.
  std::deque<Posted> dropped;  // payloads are freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto entry = posted_.begin(); entry != posted_.end();) {
    if (entry->message.hwnd == window) {
      dropped.push_back(std::move(*entry));
      entry = posted_.erase(entry);
    } else {
      ++entry;
    }
  }
  std::erase_if(timers_, [&](const Timer& timer) { return timer.window == window; });
  armTimerLocked();
  updateWakeLocked();
}

// The match is by address: a payload matches when its pointer equals lParam.
std::shared_ptr<void> MessageQueue::retainedPayload(LPARAM lParam) const {
  for (const std::shared_ptr<void>& payload : retained_) {
    if (payload.get() == reinterpret_cast<void*>(lParam)) return payload;
  }
  return nullptr;
}

void MessageQueue::releaseIdlePayloads() {
  // A use count of 1 means only retained_ still holds the payload.
  std::erase_if(retained_, [](const std::shared_ptr<void>& payload) { return payload.use_count() == 1; });
}

void MessageQueue::end() {
  std::deque<std::shared_ptr<PendingSend>> unanswered;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // The sends are swapped out under the lock and answered after it is released, so this queue's
    // mutex is not held while each sender's mutex is taken. Each waiting sender gets 0.
    unanswered.swap(sends_);
    posted_.clear();
    timers_.clear();
    armTimerLocked();
    updateWakeLocked();
  }
  for (const std::shared_ptr<PendingSend>& send : unanswered) send->sender->answer(*send, 0);
  // retained_ is cleared outside the lock because it is owner-thread state.
  retained_.clear();
}
