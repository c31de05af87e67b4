/*
 * Joins the calling thread to a multimedia task by moving it to real-time scheduling, and returns
 * a local-object handle for the membership. The membership holds the thread and the policy and
 * parameters it had before joining. AvSetMmThreadPriority re-raises that saved thread by level,
 * and AvRevertMmThreadCharacteristics removes the handle and restores the saved scheduling. After
 * a revert the handle no longer resolves.
 */
#include "platform/win32/avrt.h"

#include <pthread.h>
#include <strings.h>

#include <memory>

#include "platform/win32/local_objects.h"
#include "platform/win32/thread_scheduling.h"
#include "platform/win32/win32_errors.h"

namespace {

// With a priority of -2 to 2 added, requestRealTime receives levels 3 to 7.
constexpr int kNormalTaskLevel = 5;  // AVRT_PRIORITY_NORMAL; VERYLOW..CRITICAL are 3..7

const char* const kTasks[] = {"Audio", "Capture", "Playback", "Pro Audio"};

// A thread's membership of a task, with the scheduling it had before it joined.
class MultimediaTask : public LocalObject {
 public:
  pthread_t thread{};
  int previousPolicy = SCHED_OTHER;
  sched_param previousParameters{};
};

bool knownTask(LPCSTR name) {
  if (name == nullptr) return false;
  for (const char* task : kTasks) {
    if (strcasecmp(task, name) == 0) return true;
  }
  return false;
}

}  // namespace

HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex) {
  if (!knownTask(taskName)) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  if (taskIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto task = std::make_shared<MultimediaTask>();
  task->thread = pthread_self();
  // Saved before requestRealTime changes it, so that a revert can restore it.
  pthread_getschedparam(task->thread, &task->previousPolicy, &task->previousParameters);
  if (!requestRealTime(task->thread, kNormalTaskLevel)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return nullptr;
  }
  // A nonzero index is kept as given.
  if (*taskIndex == 0) *taskIndex = 1;
  return insertLocalObject(std::move(task));
}

BOOL AvSetMmThreadPriority(HANDLE handle, AVRT_PRIORITY priority) {
  std::shared_ptr<MultimediaTask> task = findLocalObjectOf<MultimediaTask>(handle);
  if (task == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // HIGH (1) asks for level 6.
  if (!requestRealTime(task->thread, kNormalTaskLevel + priority)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return 0;
  }
  return 1;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE handle) {
  std::shared_ptr<MultimediaTask> task = std::dynamic_pointer_cast<MultimediaTask>(findLocalObject(handle));
  // A handle that another thread took after the lookup fails here too.
  if (task == nullptr || takeLocalObject(handle) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Restores the member thread, which need not be the caller.
  pthread_setschedparam(task->thread, task->previousPolicy, &task->previousParameters);
  return 1;
}
