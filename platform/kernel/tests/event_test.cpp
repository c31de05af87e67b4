/*
 * Tests kernel events, both auto-reset SynchronizationEvent and manual-reset NotificationEvent,
 * against real threads, a virtual clock and eventfd-backed events. Waiters parks threads in an
 * endless wait and makes sure each one sleeps in the kernel before the test acts, so the
 * table-driven wake cases count releases rather than races. VirtualWaitTest installs a
 * VirtualClock through KernelClockScope, so that a single thread's timed wait moves virtual time
 * through the timers' instants. The eventfd tests check that the kernel's state and a user-side
 * poll of the descriptor agree. A death test checks that waiting at dispatch level is allowed only
 * as a poll.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/event.h"
#include "platform/kernel/event_signal.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/virtual_clock.h"

namespace {

// Nanoseconds per millisecond, the unit of nowNanoseconds, the timer instants and endsAt.
constexpr uint64_t kMs = 1'000'000;

LARGE_INTEGER relativeMs(int64_t milliseconds) {
  LARGE_INTEGER timeout;
  // A negative value means a relative timeout in 100 ns units, so 10 ms becomes -100000.
  timeout.QuadPart = -milliseconds * 10'000;
  return timeout;
}

// A non-alertable kernel-mode wait: a null timeout waits forever, and a zero timeout only polls,
// as the tests below rely on.
NTSTATUS waitFor(KEVENT* event, LARGE_INTEGER* timeout) {
  return KeWaitForSingleObject(event, Executive, KernelMode, 0, timeout);
}

// Whether the thread sleeps in the kernel (state S in its stat line).
bool asleep(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')' and one space, because the name in parentheses may
  // itself contain ')'; in "12 (w) S ...", ')' is at 5 and 'S' is at 7.
  size_t afterName = line.rfind(')');
  return afterName != std::string::npos && line.size() > afterName + 2 && line[afterName + 2] == 'S';
}

// Checks up to 5000 times with 1 ms sleeps between checks, about five seconds in all, and returns
// as soon as the condition holds.
bool eventually(const std::function<bool()>& condition) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Threads blocked in an endless wait on one event, counted as they are released.
class Waiters {
 public:
  // Each thread records its tid and then blocks; the loop waits until that thread is seen asleep
  // before it starts the next, so every later release comes from the test's own actions.
  Waiters(KEVENT* event, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, event] {
        tids_.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
        EXPECT_EQ(waitFor(event, nullptr), STATUS_SUCCESS);
        released_.fetch_add(1);
      });
      // One at a time, so `tids_` is written by one thread at a time.
      EXPECT_TRUE(eventually([&] { return tids_.size() == static_cast<size_t>(i + 1) && asleep(tids_.back()); }));
    }
  }
  // The joins block until every waiter has been released, so the test must keep setting the event
  // until released() reaches the count before this runs.
  ~Waiters() {
    for (std::thread& thread : threads_) thread.join();
  }
  int released() const { return released_.load(); }

 private:
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
  std::atomic<int> released_{0};
};

// One table row: actions applied in order to an event that two threads wait on, how many of them
// those actions release, and the state read afterwards.
struct WakeCase {
  const char* name;
  EVENT_TYPE type;
  std::vector<char> actions;  // 's' set, 'c' clear
  int released;
  LONG stateAfter;
};

void PrintTo(const WakeCase& row, std::ostream* out) { *out << row.name; }

class EventWakeTest : public ::testing::TestWithParam<WakeCase> {};

// A set satisfies a waiting thread at the moment it happens, whatever follows.
TEST_P(EventWakeTest, WaitersReleasedAtTheSet) {
  const WakeCase& row = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, row.type, 0);
  {
    Waiters waiters(&event, 2);
    // 's' sets the event and any other action clears it; KeSetEvent's previous-state result is
    // discarded.
    for (char action : row.actions) action == 's' ? static_cast<void>(KeSetEvent(&event, 0, 0)) : KeClearEvent(&event);

    // First waits for at least the expected releases, then pauses and checks the exact count, so
    // both too few and too many fail.
    EXPECT_TRUE(eventually([&] { return waiters.released() >= row.released; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong extra release to show
    EXPECT_EQ(waiters.released(), row.released);
    EXPECT_EQ(KeReadStateEvent(&event), row.stateAfter);
    // Releases the remaining waiters so the Waiters destructor can join them; the yield lets a
    // woken thread take an auto-reset signal before the next set.
    while (waiters.released() < 2) {
      KeSetEvent(&event, 0, 0);
      std::this_thread::yield();
    }
  }
}

// In AutoResetThirdSetStaysSignalled, the two waiters take the first two sets and the third finds
// nobody, so the state stays 1; in ManualResetSetAndClearReleasesBoth, the set frees both waiters
// before the clear puts the state back to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EventWakeTest,
    ::testing::Values(WakeCase{"AutoResetSetReleasesOne", SynchronizationEvent, {'s'}, 1, 0},
                      WakeCase{"AutoResetTwoSetsReleaseTwo", SynchronizationEvent, {'s', 's'}, 2, 0},
                      WakeCase{"AutoResetThirdSetStaysSignalled", SynchronizationEvent, {'s', 's', 's'}, 2, 1},
                      WakeCase{"AutoResetClearAfterSetKeepsTheRelease", SynchronizationEvent, {'s', 'c'}, 1, 0},
                      WakeCase{"ManualResetSetReleasesBoth", NotificationEvent, {'s'}, 2, 1},
                      WakeCase{"ManualResetSetAndClearReleasesBoth", NotificationEvent, {'s', 'c'}, 2, 0}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST(EventTest, TimedWaitAndPollOnTheRealClock) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, 0);
  LARGE_INTEGER shortWait = relativeMs(10);
  LARGE_INTEGER poll{};

  EXPECT_EQ(waitFor(&event, &shortWait), STATUS_TIMEOUT);
  EXPECT_EQ(waitFor(&event, &poll), STATUS_TIMEOUT);
  // KeSetEvent returns the previous state: 0 the first time, then 1, because no waiter took the
  // first set.
  EXPECT_EQ(KeSetEvent(&event, 0, 0), 0);
  EXPECT_EQ(KeSetEvent(&event, 0, 0), 1);
  EXPECT_EQ(waitFor(&event, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0) << "a satisfied wait clears an auto-reset event";

  // The same KEVENT is reinitialised as a manual-reset event that starts signalled.
  KeInitializeEvent(&event, NotificationEvent, 1);
  EXPECT_EQ(waitFor(&event, &shortWait), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1) << "a manual-reset event stays signalled";
  // KeResetEvent returns the previous state, 1, and leaves the event clear, so the poll that
  // follows times out.
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(waitFor(&event, &poll), STATUS_TIMEOUT);
}

// timerFirst is an offset from the clock's start, and endsAt is the virtual time that has passed
// when the wait returns.
struct VirtualWaitCase {
  const char* name;
  bool onEventFd;
  uint64_t timerFirst;  // 0: no timer
  uint64_t timerPeriod;
  int runsUntilSet;     // the timer sets the event on this run
  NTSTATUS status;
  uint64_t endsAt;
};

void PrintTo(const VirtualWaitCase& row, std::ostream* out) { *out << row.name; }

class VirtualWaitTest : public ::testing::TestWithParam<VirtualWaitCase> {};

// One thread only: the wait itself moves virtual time through the timers' instants.
TEST_P(VirtualWaitTest, A100msWaitEndsAtTheDeadlineOrAtTheTimerThatSetsTheEvent) {
  const VirtualWaitCase& row = GetParam();
  VirtualClock clock(7 * kMs);
  KernelClockScope useClock(clock);
  KEVENT event;
  int fd = -1;
  if (row.onEventFd) {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    KiInitializeEventOnFd(&event, SynchronizationEvent, fd);
  } else {
    KeInitializeEvent(&event, SynchronizationEvent, 0);
  }
  int runs = 0;
  if (row.timerFirst != 0) {
    // The callback counts its runs and sets the event only on run runsUntilSet: with a 1 ms first
    // instant and a 1 ms period, run 40 falls at 40 ms, before the 100 ms deadline.
    clock.startTimer(7 * kMs + row.timerFirst, row.timerPeriod, [&] {
      if (++runs == row.runsUntilSet) KeSetEvent(&event, 0, 0);
    });
  }
  LARGE_INTEGER timeout = relativeMs(100);

  EXPECT_EQ(waitFor(&event, &timeout), row.status);
  EXPECT_EQ(clock.nowNanoseconds() - 7 * kMs, row.endsAt);
  if (fd >= 0) close(fd);
}

// TimerAtTheDeadline shows that a timer due exactly at the deadline still gets to set the event,
// giving success at 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, VirtualWaitTest,
    ::testing::Values(VirtualWaitCase{"NoTimer", false, 0, 0, 0, STATUS_TIMEOUT, 100 * kMs},
                      VirtualWaitCase{"OneShotAt30", false, 30 * kMs, 0, 1, STATUS_SUCCESS, 30 * kMs},
                      VirtualWaitCase{"FrameTickSetsOnItsFortiethRun", false, kMs, kMs, 40, STATUS_SUCCESS, 40 * kMs},
                      VirtualWaitCase{"TimerAfterTheDeadline", false, 150 * kMs, 0, 1, STATUS_TIMEOUT, 100 * kMs},
                      VirtualWaitCase{"TimerAtTheDeadline", false, 100 * kMs, 0, 1, STATUS_SUCCESS, 100 * kMs},
                      VirtualWaitCase{"EventFdOneShotAt30", true, 30 * kMs, 0, 1, STATUS_SUCCESS, 30 * kMs},
                      VirtualWaitCase{"EventFdNoTimer", true, 0, 0, 0, STATUS_TIMEOUT, 100 * kMs}),
    [](const ::testing::TestParamInfo<VirtualWaitCase>& info) { return std::string(info.param.name); });

// A poll with zero timeout is true only if the descriptor has a count to read right now.
bool readable(int fd) {
  pollfd request{fd, POLLIN, 0};
  return poll(&request, 1, 0) == 1;
}

TEST(EventFdTest, KernelAndUserSeeTheSameState) {
  int fd = eventfd(0, EFD_CLOEXEC);  // blocking as created: the kernel makes it non-blocking
  KEVENT event;
  KiInitializeEventOnFd(&event, NotificationEvent, fd);

  EXPECT_EQ(KeSetEvent(&event, 0, 0), 0);
  EXPECT_TRUE(readable(fd)) << "the user sees the kernel's set";
  EXPECT_EQ(KeSetEvent(&event, 0, 0), 1);
  KeClearEvent(&event);
  EXPECT_FALSE(readable(fd));
  // KiSignalEvent sets the event without returning the previous state.
  KiSignalEvent(&event);
  EXPECT_TRUE(readable(fd)) << "a set that does not ask for the previous state";
  KeClearEvent(&event);

  uint64_t one = 1;
  // A user-side write of 1 gives the eventfd a count, which the kernel must then see as a set.
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeReadStateEvent(&event), 1) << "the kernel sees the user's set";
  EXPECT_EQ(waitFor(&event, &poll), STATUS_SUCCESS);
  EXPECT_TRUE(readable(fd)) << "a notification wait leaves the count";

  // The same descriptor is reinitialised as auto-reset, and the count written earlier is still
  // there for it to take.
  KiInitializeEventOnFd(&event, SynchronizationEvent, fd);
  EXPECT_EQ(waitFor(&event, &poll), STATUS_SUCCESS);
  EXPECT_FALSE(readable(fd)) << "a synchronization wait takes the count";
  LARGE_INTEGER shortWait = relativeMs(10);
  EXPECT_EQ(waitFor(&event, &shortWait), STATUS_TIMEOUT);
  close(fd);
}

TEST(EventFdTest, SetFromAnotherThreadEndsABlockedWait) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  KEVENT event;
  KiInitializeEventOnFd(&event, SynchronizationEvent, fd);
  // The setter sleeps 5 ms so the wait has most likely begun to block; the 10 s timeout only
  // limits how long a failure takes.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KeSetEvent(&event, 0, 0);
  });
  LARGE_INTEGER generous = relativeMs(10'000);
  EXPECT_EQ(waitFor(&event, &generous), STATUS_SUCCESS);
  setter.join();
  close(fd);
}

TEST(EventTest, WaitingAtDispatchLevelIsABugCheckUnlessItOnlyPolls) {
  runDeathTestsInAFreshProcess();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, 0);
  LARGE_INTEGER poll{};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // At DISPATCH_LEVEL a zero-timeout wait only polls and is allowed, returning a timeout on the
  // clear event.
  EXPECT_EQ(waitFor(&event, &poll), STATUS_TIMEOUT);
  KeLowerIrql(old);

  // A real 1 ms timeout at dispatch level must bug check with IRQL_NOT_LESS_OR_EQUAL.
  EXPECT_DEATH(
      {
        KeRaiseIrqlToDpcLevel();
        LARGE_INTEGER timeout = relativeMs(1);
        waitFor(&event, &timeout);
      },
      "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
