#pragma once
// Inside the message stand-in: the queue of one thread. Posted messages, messages sent from other
// threads, the quit request and the thread's timers, with one descriptor (an epoll set of an
// eventfd and a timerfd) that is readable while any of them waits. Other threads only post, send
// and quit; everything else is for the owning thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/window_types.h"

class MessageQueue;

// A message sent from another thread, waiting for its answer.
struct PendingSend {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<MessageQueue> sender;
  LRESULT result = 0;
  bool answered = false;  // guarded by the sender's queue
};

// Which messages a retrieval asks for: a window (null: any) and a range of numbers (0, 0: any).
struct MessageFilter {
  HWND window;
  UINT first;
  UINT last;
  bool admits(HWND messageWindow, UINT message) const;
};

class MessageQueue {
 public:
  // The calling thread's queue, created on first use; it ends with the thread, destroying the
  // thread's windows first.
  static std::shared_ptr<MessageQueue> ofCallingThread();
  // The calling thread's queue, or null when it has none yet.
  static std::shared_ptr<MessageQueue> ofCallingThreadIfAny();
  // Any thread. The queue of the live thread with that identifier (GetCurrentThreadId), or null.
  static std::shared_ptr<MessageQueue> ofThread(DWORD threadId);

  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool ownedByCallingThread() const { return owner_ == std::this_thread::get_id(); }
  int descriptor() const { return epoll_; }

  // Any thread. False when the queue's thread has ended. `payload` is what lParam points into;
  // the queue keeps it alive for the message (see retain()).
  bool post(const MSG& message, std::shared_ptr<void> payload = nullptr);
  bool deliverSend(const std::shared_ptr<PendingSend>& send);
  void postQuit(int exitCode);
  // Any thread: records the answer of a send this queue's thread is waiting for.
  void answer(PendingSend& send, LRESULT result);

  // Owner thread from here on.
  std::shared_ptr<PendingSend> takeSend();
  // The next message the filter admits, in queue order (posted, then quit, then due timers).
  bool take(const MessageFilter& filter, bool remove, MSG* message);
  // How many messages a retrieval could take now (posted, quit, due timers); sent ones not counted.
  size_t waiting();
  // Counts arrivals (posted, sent, quit), so a retrieval that found nothing it wanted can wait for
  // the next one instead of for the descriptor, which stays readable for messages it left out.
  uint64_t arrivals();
  // Blocks until an arrival after `seen`, a message sent to this thread, or the next timer's due
  // time.
  void waitForArrivalAfter(uint64_t seen);
  // Blocks until `send` is answered or a message is sent to this thread; true when answered.
  bool waitForAnswerOrSend(const PendingSend& send);

  // Starts or restarts a timer; `timerId` 0 with a null window picks a fresh identifier.
  UINT_PTR setTimer(HWND window, UINT_PTR timerId, UINT periodMs, TIMERPROC procedure);
  bool killTimer(HWND window, UINT_PTR timerId);
  // Whether a live timer of this queue has that procedure: a WM_TIMER anyone may post must not
  // make DispatchMessageA call an arbitrary address.
  bool hasTimerProcedure(HWND window, UINT_PTR timerId, TIMERPROC procedure);
  // Drops the posted messages and timers of a destroyed window.
  void forgetWindow(HWND window);

  // The payload of a retrieved message, for DispatchMessageA to hold while the procedure runs
  // (null when lParam points to none). Payloads nobody holds are let go at the next retrieval
  // and after each dispatch (releaseIdlePayloads).
  std::shared_ptr<void> retainedPayload(LPARAM lParam) const;
  void releaseIdlePayloads();

  // The thread ends: nothing is accepted any more and every waiting sender gets 0.
  void end();

 private:
  struct Timer {
    HWND window;
    UINT_PTR id;
    UINT periodMs;
    TIMERPROC procedure;
    uint64_t dueMs;
  };
  struct Posted {
    MSG message;
    std::shared_ptr<void> payload;
  };

  void updateWakeLocked();
  void armTimerLocked();

  const std::thread::id owner_ = std::this_thread::get_id();
  int wake_ = -1;
  int timer_ = -1;
  int epoll_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Posted> posted_;
  std::deque<std::shared_ptr<PendingSend>> sends_;
  std::vector<Timer> timers_;
  UINT_PTR nextThreadTimerId_ = 1;
  uint64_t arrivals_ = 0;
  bool quit_ = false;
  int quitCode_ = 0;
  bool ended_ = false;
  bool wakeSignalled_ = false;

  // Owner thread only: payloads of retrieved messages.
  std::vector<std::shared_ptr<void>> retained_;
};

// Milliseconds of the monotonic clock, as MSG::time and timers count them.
uint64_t messageClockMs();
