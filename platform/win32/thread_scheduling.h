#pragma once
// Inside the thread stand-in: the real-time levels a program's thread may ask for. The simulated
// machine's clock thread, which stands in for the hardware, runs at SCHED_FIFO minimum + 10
// (platform/kernel/real_clock.cpp); a program's threads stay below it, as a Windows thread never
// preempts the device's interrupts.

#include <pthread.h>

// Offsets above the lowest SCHED_FIFO priority.
// THREAD_PRIORITY_TIME_CRITICAL; a multimedia task's priorities (avrt.h) take 3 to 7.
constexpr int kTimeCriticalRealTimeLevel = 4;

// Any thread. Moves `thread` to SCHED_FIFO at the given level; false when the system refuses
// (no CAP_SYS_NICE and no rtprio limit that allows it), the thread's policy then unchanged.
bool requestRealTime(pthread_t thread, int level);
// Any thread. Moves `thread` back to the normal policy (a thread not in real time is left alone).
void leaveRealTime(pthread_t thread);
