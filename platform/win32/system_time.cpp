/*
 * Supplies timeGetTime and Sleep on CLOCK_MONOTONIC. timeGetTime truncates the millisecond count
 * to 32 bits.
 */
#include "platform/win32/system_time.h"

#include <sched.h>
#include <time.h>

DWORD timeGetTime() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  // A signal interrupts the sleep with a nonzero result and writes the time left into `remaining`,
  // so each pass sleeps only the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) != 0) {
  }
}
