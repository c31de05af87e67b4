/*
 * Tests the CreateThread emulation: handle, id, exit code and waits, a small requested stack,
 * closing a handle early, THREAD_PRIORITY_TIME_CRITICAL as SCHED_FIFO where allowed, refused
 * requests, and the timeGetTime tick. Most tests run waitAtGate on a new thread held at a Gate
 * whose atomic fields both sides share: the test opens the gate, and the thread records its id and
 * scheduling policy before ending.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/system_time.h"
#include "platform/win32/thread_scheduling.h"
#include "platform/win32/threads.h"
#include "platform/win32/win32_errors.h"

namespace {

// open is set only by the test; policy stays -1 until the released thread has read its policy, and
// that store is the thread's last use of the gate.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> policy{-1};
  std::atomic<DWORD> threadId{0};
};

// The 256 KiB array is filled with 1s, so the exit code is 1638 + 1 = 1639; volatile keeps the
// fill and read from being optimized away.
DWORD waitAtGate(LPVOID argument) {
  auto* gate = static_cast<Gate*>(argument);
  // Far beyond the 4096 bytes asked for: the thread has a usable stack all the same.
  volatile char deep[256 * 1024];
  std::memset(const_cast<char*>(deep), 1, sizeof deep);
  gate->threadId = GetCurrentThreadId();
  while (!gate->open) Sleep(1);
  int policy = -1;
  sched_param parameters{};
  // Read after the gate opens, so a priority set while the thread was held has already been
  // applied.
  pthread_getschedparam(pthread_self(), &policy, &parameters);
  gate->policy = policy;
  return 1638 + deep[100];
}

// Whether this user may run a thread under SCHED_FIFO at all.
bool realTimeAllowed() {
  bool allowed = false;
  std::thread probe([&] { allowed = requestRealTime(pthread_self(), 1); });
  probe.join();
  return allowed;
}

TEST(ThreadsTest, AThreadRunsOnASmallStackAndItsHandleIsSignalledWithItsExitCodeWhenItEnds) {
  Gate gate;
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 4096, waitAtGate, &gate, 0, &threadId);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(threadId, 0u);
  EXPECT_NE(threadId, GetCurrentThreadId());
  DWORD exitCode = 0;
  // STILL_ACTIVE is reported while the thread is held at the gate.
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);

  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_EQ(gate.threadId.load(), threadId);
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 1639u);
  EXPECT_TRUE(CloseHandle(thread));
  // After the close the handle is invalid, so a wait fails instead of reporting the ended thread.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// gate is a local the thread still uses after the handle is gone, so the test spins until policy
// is stored, the thread's last touch of it.
TEST(ThreadsTest, ClosingTheHandleLeavesTheThreadRunning) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  gate.open = true;
  while (gate.policy == -1) Sleep(1);
}

TEST(ThreadsTest, TimeCriticalRunsInRealTimeWhereAllowedAndOtherwiseStaysAsItWas) {
  const bool allowed = realTimeAllowed();
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 4096, waitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  // The priority is recorded even without permission; only the policy applied differs.
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL)) << "succeeds whether or not it is allowed";
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  // 7 is not a priority level the call accepts, and the earlier value is kept.
  EXPECT_FALSE(SetThreadPriority(thread, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gate.policy.load(), allowed ? SCHED_FIFO : SCHED_OTHER);
  EXPECT_TRUE(CloseHandle(thread));

  EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(ThreadsTest, BadRequestsAreRefused) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Gate gate;
  EXPECT_EQ(CreateThread(nullptr, 0, waitAtGate, &gate, 0x4 /* CREATE_SUSPENDED */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD exitCode = 0;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &exitCode));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CancelSynchronousIo(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ThreadsTest, TheTickCountAdvancesWithSleep) {
  const DWORD before = timeGetTime();
  Sleep(20);
  // Unsigned subtraction keeps the difference right even if the tick counter wraps between the two
  // reads.
  EXPECT_GE(timeGetTime() - before, 20u);
}

}  // namespace
