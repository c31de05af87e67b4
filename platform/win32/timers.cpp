/*
 * Checks a timer request against the calling thread and hands it to a MessageQueue, which keeps
 * the timers and makes their WM_TIMER. A window timer needs the caller to own the window's queue;
 * a thread timer uses the calling thread's queue.
 */
#include "platform/win32/timers.h"

#include <algorithm>

#include "platform/win32/win32_errors.h"
#include "platform/win32/window_internal.h"

namespace {

// The queue of the thread that owns `window` when it is the calling thread's window; null with the
// last error otherwise.
std::shared_ptr<MessageQueue> queueOfOwnWindow(HWND window) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!record->queue->ownedByCallingThread()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return nullptr;
  }
  return record->queue;
}

}  // namespace

UINT_PTR SetTimer(HWND window, UINT_PTR timerId, UINT elapseMs, TIMERPROC procedure) {
  // Clamped first, so a 0 period becomes USER_TIMER_MINIMUM.
  const UINT periodMs = std::clamp(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  if (window == nullptr) return MessageQueue::ofCallingThread()->setTimer(nullptr, timerId, periodMs, procedure);
  std::shared_ptr<MessageQueue> queue = queueOfOwnWindow(window);
  if (queue == nullptr) return 0;
  queue->setTimer(window, timerId, periodMs, procedure);
  // For a window the identifier is echoed back, with 0 reported as 1.
  return timerId != 0 ? timerId : 1;
}

BOOL KillTimer(HWND window, UINT_PTR timerId) {
  std::shared_ptr<MessageQueue> queue =
      window == nullptr ? MessageQueue::ofCallingThreadIfAny() : queueOfOwnWindow(window);
  // For a window, the error set by queueOfOwnWindow stands; a thread with no queue has no timers,
  // so it falls through to ERROR_INVALID_PARAMETER.
  if (window != nullptr && queue == nullptr) return 0;
  if (queue == nullptr || !queue->killTimer(window, timerId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}
