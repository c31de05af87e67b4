/*
 * Moves a pthread into SCHED_FIFO at a level above its lowest priority, or back to SCHED_OTHER.
 */
#include "platform/win32/thread_scheduling.h"

#include <sched.h>

bool requestRealTime(pthread_t thread, int level) {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + level;
  return pthread_setschedparam(thread, SCHED_FIFO, &parameters) == 0;
}

void leaveRealTime(pthread_t thread) {
  int policy = SCHED_OTHER;
  sched_param parameters{};
  // A failed query, or a thread already on SCHED_OTHER, is left as it is.
  if (pthread_getschedparam(thread, &policy, &parameters) != 0 || policy == SCHED_OTHER) return;
  parameters.sched_priority = 0;
  pthread_setschedparam(thread, SCHED_OTHER, &parameters);
}
