/*
 * Implements the Win32 message calls on top of the per-thread MessageQueue and the window records.
 * Posts go straight into the target window's or thread's queue. A same-thread send calls the
 * window procedure directly, while a cross-thread send is queued as a PendingSend and the sender
 * blocks, answering sends made to its own thread meanwhile. Every retrieval answers pending sends
 * first, then takes from the queue. MsgWaitForMultipleObjects polls duplicated event descriptors
 * together with the queue's epoll descriptor, and pumpMessages lets a foreign event loop drain
 * only what is waiting at the moment it is called.
 */
#include "platform/win32/messages.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/ipc/kernel_transport.h"
#include "platform/win32/win32_errors.h"
#include "platform/win32/window_internal.h"

namespace {

constexpr DWORD kMaximumWaitObjects = 64;

// The filter of a retrieval, or false (with the last error) for a window the thread cannot ask for.
bool filterFor(const MessageQueue& queue, HWND window, UINT first, UINT last, MessageFilter* filter) {
  if (window != nullptr) {
    // A filter that names a window is accepted only when that window exists and belongs to the
    // calling thread's queue.
    std::shared_ptr<WindowRecord> record = findWindow(window);
    if (record == nullptr || record->queue.get() != &queue) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
  }
  *filter = MessageFilter{window, first, last};
  return true;
}

// The descriptors of the events a wait names, each a duplicate for the length of the wait.
class WaitedEvents {
 public:
  ~WaitedEvents() {
    for (const Waited& event : events_) close(event.fd);
  }

  DWORD resolve(DWORD count, const HANDLE* handles) {
    // The kernel transport is needed only when there are handles to resolve, so a count of zero
    // waits on the queue alone.
    std::shared_ptr<KernelTransport> transport = count > 0 ? currentKernelTransport() : nullptr;
    if (count > 0 && transport == nullptr) return ERROR_NOT_READY;
    for (DWORD i = 0; i < count; ++i) {
      ResolvedUserHandle resolved;
      const NTSTATUS status = transport->handles().resolve(handles[i], &resolved);
      if (!NT_SUCCESS(status)) return status == STATUS_INSUFFICIENT_RESOURCES ? ERROR_TOO_MANY_OPEN_FILES
                                                                               : ERROR_INVALID_HANDLE;
      // The descriptor is recorded before the kind check, so the destructor closes it even when
      // the handle is refused.
      events_.push_back({resolved.fd, resolved.manualReset});
      if (resolved.kind != UserObjectKind::Event) return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
  }

  // The first signalled event (an auto-reset one is cleared for this wait), or -1.
  int takeSignalled(const std::vector<pollfd>& polled) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if ((polled[i].revents & POLLIN) == 0) continue;
      // Manual-reset events stay signalled, so nothing is read from them.
      if (events_[i].manualReset) return static_cast<int>(i);
      uint64_t count;
      // Another waiter may have taken an auto-reset signal first.
      if (read(events_[i].fd, &count, sizeof count) == sizeof count) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<pollfd> pollRequest(int queueFd) const {
    std::vector<pollfd> request;
    for (const Waited& event : events_) request.push_back({event.fd, POLLIN, 0});
    // The queue descriptor is always last, so the caller finds it with back() and reports it as
    // index count.
    request.push_back({queueFd, POLLIN, 0});
    return request;
  }

 private:
  struct Waited {
    int fd;
    bool manualReset;
  };
  std::vector<Waited> events_;
};

}  // namespace

void answerSentMessages(MessageQueue& queue) {
  while (std::shared_ptr<PendingSend> send = queue.takeSend()) {
    LRESULT result = 0;
    std::shared_ptr<WindowRecord> window = findWindow(send->window);
    // A send whose window is gone, or now belongs to another thread's queue, is answered with 0
    // without calling any procedure.
    if (window != nullptr && window->queue.get() == &queue) {
      result = callWindowProcedure(*window, send->message, send->wParam, send->lParam);
    }
    // The sender is answered even when the result is 0, so its wait ends.
    send->sender->answer(*send, result);
  }
}

bool postToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> payload) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  return record != nullptr && record->queue->post(MSG{window, message, wParam, lParam, 0, {}, 0}, std::move(payload));
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) {
    // A null window posts a thread message to the caller's own queue, creating that queue if
    // needed.
    return MessageQueue::ofCallingThread()->post(MSG{nullptr, message, wParam, lParam, 0, {}, 0}) ? 1 : 0;
  }
  if (window == HWND_BROADCAST) {
    // A broadcast posts to each top-level window and reports success even when some of those posts
    // fail.
    for (const std::shared_ptr<WindowRecord>& record : topLevelWindows()) {
      postToWindow(record->handle, message, wParam, lParam, nullptr);
    }
    return 1;
  }
  if (!postToWindow(window, message, wParam, lParam, nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return 1;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::ofThread(threadId);
  if (queue == nullptr || !queue->post(MSG{nullptr, message, wParam, lParam, 0, {}, 0})) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  return 1;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A same-thread send calls the procedure directly, with no queueing.
  if (record->queue->ownedByCallingThread()) return callWindowProcedure(*record, message, wParam, lParam);

  std::shared_ptr<MessageQueue> own = MessageQueue::ofCallingThread();
  auto send = std::make_shared<PendingSend>(PendingSend{window, message, wParam, lParam, own});
  // The target's thread has ended, so this returns 0 without setting a last error.
  if (!record->queue->deliverSend(send)) return 0;
  // Two threads that send to each other at once must not wait for each other forever.
  while (!own->waitForAnswerOrSend(*send)) answerSentMessages(*own);
  return send->result;
}

void PostQuitMessage(int exitCode) { MessageQueue::ofCallingThread()->postQuit(exitCode); }

BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::ofCallingThread();
  MessageFilter filter;
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!filterFor(*queue, window, filterMin, filterMax, &filter)) return -1;
  for (;;) {
    answerSentMessages(*queue);
    // Arrivals are counted before take, so one that lands between a failed take and the wait makes
    // the wait return at once.
    const uint64_t seen = queue->arrivals();
    // WM_QUIT gives 0 and any other message 1, while the errors above give -1.
    if (queue->take(filter, true, message)) return message->message == WM_QUIT ? 0 : 1;
    queue->waitForArrivalAfter(seen);
  }
}

BOOL PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::ofCallingThread();
  MessageFilter filter;
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!filterFor(*queue, window, filterMin, filterMax, &filter)) return 0;
  answerSentMessages(*queue);
  return queue->take(filter, (removeMessage & PM_REMOVE) != 0, message) ? 1 : 0;
}

BOOL TranslateMessage(const MSG*) { return 0; }

LRESULT DispatchMessageA(const MSG* message) {
  if (message == nullptr) return 0;
  // A WM_TIMER with lParam set carries a timer procedure. It is called only when the calling
  // thread has a live timer with that window, id and procedure.
  if (message->message == WM_TIMER && message->lParam != 0) {
    const auto procedure = reinterpret_cast<TIMERPROC>(message->lParam);
    std::shared_ptr<MessageQueue> queue = MessageQueue::ofCallingThreadIfAny();
    if (queue == nullptr || !queue->hasTimerProcedure(message->hwnd, message->wParam, procedure)) return 0;
    procedure(message->hwnd, WM_TIMER, message->wParam, static_cast<DWORD>(messageClockMs()));
    return 0;
  }
  // A thread message has no window procedure to call.
  if (message->hwnd == nullptr) return 0;
  std::shared_ptr<WindowRecord> window = findWindow(message->hwnd);
  if (window == nullptr || !window->queue->ownedByCallingThread()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Holds the message's payload while the procedure runs, then drops it and lets the queue free
  // the payloads nobody holds.
  std::shared_ptr<void> payload = window->queue->retainedPayload(message->lParam);
  const LRESULT result = callWindowProcedure(*window, message->message, message->wParam, message->lParam);
  payload.reset();
  window->queue->releaseIdlePayloads();
  return result;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD) {
  // waitAll is refused, and so is a count above 64.
  if (waitAll || count > kMaximumWaitObjects || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  WaitedEvents events;
  if (const DWORD error = events.resolve(count, handles); error != ERROR_SUCCESS) {
    SetLastError(error);
    return WAIT_FAILED;
  }
  std::shared_ptr<MessageQueue> queue = MessageQueue::ofCallingThread();
  const bool unlimited = milliseconds == INFINITE;
  // Example: 50 ms gives a deadline 50 ms after now. Each pass recomputes the poll timeout from
  // it, so an EINTR or a lost auto-reset race does not stretch the total wait.
  const uint64_t deadline = messageClockMs() + (unlimited ? 0 : milliseconds);
  for (;;) {
    int timeoutMs = -1;
    if (!unlimited) {
      const uint64_t now = messageClockMs();
      timeoutMs = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    }
    std::vector<pollfd> request = events.pollRequest(queue->descriptor());
    const int ready = poll(request.data(), request.size(), timeoutMs);
    if (ready > 0) {
      const int signalled = events.takeSignalled(request);
      // Events are checked before the queue, so a signalled event wins over pending input, and the
      // lowest signalled index is reported.
      if (signalled >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(signalled);
      // The queue descriptor is readable while posts, sends or a quit wait, including ones a
      // filtered retrieval left behind, or while a timer is due.
      if ((request.back().revents & POLLIN) != 0) return WAIT_OBJECT_0 + count;
    } else if (ready < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // This is reached when poll timed out, was interrupted, or lost an auto-reset signal to
    // another waiter.
    if (!unlimited && messageClockMs() >= deadline) return WAIT_TIMEOUT;
  }
}

int messageQueueDescriptor() { return MessageQueue::ofCallingThread()->descriptor(); }

bool pumpMessages(int* exitCode) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::ofCallingThread();
  const MessageFilter everything{nullptr, 0, 0};
  answerSentMessages(*queue);
  // Only what waits now: messages that procedures post meanwhile keep the descriptor readable and
  // wait for the next call, so the foreign loop gets its turn.
  for (size_t left = queue->waiting(); left > 0; --left) {
    MSG message;
    if (!queue->take(everything, true, &message)) break;
    if (message.message == WM_QUIT) {
      // WM_QUIT ends the pumping, returning false with the exit code taken from wParam.
      if (exitCode != nullptr) *exitCode = static_cast<int>(message.wParam);
      return false;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
    // Sends that arrived during the dispatch are answered before the next message is taken.
    answerSentMessages(*queue);
  }
  return true;
}
