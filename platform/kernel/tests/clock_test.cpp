/*
 * Tests the kernel clock entry points, mostly against a virtual clock whose time moves only when
 * the test advances it, delays it or stalls on it. Each fixture installs its clock as the current
 * one through a KernelClockScope, so KeDelayExecutionThread, KeStallExecutionProcessor and the
 * time queries act on that clock. Timer callbacks append their name, the clock's time and the IRQL
 * to fired_, so a whole run can be compared with a single expected sequence. A final test uses the
 * real clock, whose timer callbacks run on another thread.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/event.h"
#include "platform/kernel/real_clock.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/virtual_clock.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
// Nanoseconds in a millisecond; nowNanoseconds and the timer due times are all in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// One timer expiry; the defaulted equality and PrintTo let gtest compare whole vectors of these
// and print them when they differ.
struct Fired {
  std::string timer;
  uint64_t at;
  KIRQL level;
  bool operator==(const Fired&) const = default;
};

void PrintTo(const Fired& fired, std::ostream* out) {
  *out << fired.timer << "@" << fired.at << "ns/L" << int(fired.level);
}

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { runDeathTestsInAFreshProcess(); }

  ClockTimerCallback record(const char* name) {
    // The callback reads the clock and the IRQL at the moment it fires, not when record is called.
    return [this, name] { fired_.push_back({name, clock_.nowNanoseconds(), KeGetCurrentIrql()}); };
  }

  VirtualClock clock_;
  // Declared after clock_, so it is constructed after the clock it installs and destroyed before
  // it.
  KernelClockScope useClock_{clock_};
  std::vector<Fired> fired_;
};

TEST_F(VirtualClockTest, TimersRunInTimeOrderAtTheirInstantsAtDispatchLevel) {
  // The first argument is an absolute due time and the second a period, with 0 meaning a single
  // expiry.
  clock_.startTimer(1 * kMs, 1 * kMs, record("tick"));
  clock_.startTimer(2 * kMs + kMs / 2, 0, record("half"));
  clock_.startTimer(2 * kMs, 0, record("two"));  // same instant as a tick: started later, runs later

  // Advancing 3 ms gives five expiries: the tick at 1, 2 and 3 ms, "two" at 2 ms after that
  // instant's tick, and "half" at 2.5 ms.
  clock_.advance(milliseconds(3));

  std::vector<Fired> expected = {{"tick", 1 * kMs, DISPATCH_LEVEL}, {"tick", 2 * kMs, DISPATCH_LEVEL},
                                 {"two", 2 * kMs, DISPATCH_LEVEL},  {"half", 2 * kMs + kMs / 2, DISPATCH_LEVEL},
                                 {"tick", 3 * kMs, DISPATCH_LEVEL}};
  EXPECT_EQ(fired_, expected);
  EXPECT_EQ(clock_.nowNanoseconds(), 3 * kMs);
  // Timers run at dispatch level only while they fire; the level is back at passive level once
  // advance returns.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(VirtualClockTest, CancelledTimersStayQuiet) {
  uint64_t selfCancelling = 0;
  int runs = 0;
  // The handle is stored before any callback can run, because callbacks only run inside advance;
  // on its third run, at 3 ms, the timer cancels itself, so the ticks due at 4 to 10 ms never
  // happen.
  selfCancelling = clock_.startTimer(1 * kMs, 1 * kMs, [&] {
    if (++runs == 3) clock_.cancelTimer(selfCancelling);
  });
  uint64_t cancelledEarly = clock_.startTimer(5 * kMs, 0, record("never"));
  // Cancelling returns true only for a timer that is still pending, so both later cancels return
  // false.
  EXPECT_TRUE(clock_.cancelTimer(cancelledEarly));

  clock_.advance(milliseconds(10));

  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(fired_.empty());
  EXPECT_FALSE(clock_.cancelTimer(selfCancelling));
  EXPECT_FALSE(clock_.cancelTimer(cancelledEarly));
}

TEST_F(VirtualClockTest, DelaysAndStallsMoveTimeThemselvesRunningTheTimersOnTheWay) {
  int ticks = 0;
  clock_.startTimer(1 * kMs, 1 * kMs, [&] { ++ticks; });

  LARGE_INTEGER relative;
  relative.QuadPart = -100 * 10'000;  // 100 ms in 100 ns units
  // A negative interval is relative, so the delay moves virtual time on by 100 ms and runs the 100
  // ticks due on the way.
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, 0, &relative), STATUS_SUCCESS);
  EXPECT_EQ(clock_.nowNanoseconds(), 100 * kMs);
  EXPECT_EQ(ticks, 100);

  KeStallExecutionProcessor(250);
  EXPECT_EQ(clock_.nowNanoseconds(), 100 * kMs + 250'000);
  // Interrupt time counts 100 ns units: 100,250,000 ns / 100 = 1,002,500.
  EXPECT_EQ(KeQueryInterruptTime(), (100 * kMs + 250'000) / 100);

  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  // A positive value is an absolute system time; adding 50,000 units of 100 ns puts it 5 ms ahead,
  // and the delay ends exactly there.
  absolute.QuadPart += 5 * 10'000;
  KeDelayExecutionThread(KernelMode, 0, &absolute);
  EXPECT_EQ(clock_.nowNanoseconds(), 105 * kMs + 250'000);
}

TEST_F(VirtualClockTest, ScopeRestoresThePreviousClock) {
  KernelClock* outer = &KiCurrentClock();
  EXPECT_EQ(outer, &clock_);
  {
    VirtualClock inner;
    // Scopes nest: each one restores the clock that was current when it was made.
    KernelClockScope useInner(inner);
    EXPECT_EQ(&KiCurrentClock(), &inner);
  }
  EXPECT_EQ(&KiCurrentClock(), outer);
}

TEST_F(VirtualClockTest, DelayAboveApcLevelIsABugCheck) {
  // Delaying at dispatch level is a bug check rather than a wait.
  EXPECT_DEATH(
      {
        KeRaiseIrqlToDpcLevel();
        LARGE_INTEGER interval;
        interval.QuadPart = -10;
        KeDelayExecutionThread(KernelMode, 0, &interval);
      },
      "IRQL_NOT_LESS_OR_EQUAL");
}

TEST(RealClockTest, PeriodicTimerRunsOnItsThreadAndIsOverWhenCancelReturns) {
  RealClock clock;
  KernelClockScope useClock(clock);
  std::atomic<int> runs{0};
  std::atomic<bool> inCallback{false};
  std::atomic<KIRQL> level{PASSIVE_LEVEL};
  KEVENT thirdRun;
  KeInitializeEvent(&thirdRun, NotificationEvent, 0);
  // The counters are atomic because the callback runs on the clock's own thread while the test
  // thread checks them.
  uint64_t timer = clock.startTimer(clock.nowNanoseconds() + kMs, kMs, [&] {
    inCallback = true;
    level = KeGetCurrentIrql();
    // The 500 µs stall keeps each callback busy long enough for cancelTimer to possibly land in
    // the middle of a run.
    KeStallExecutionProcessor(500);
    if (++runs == 3) KeSetEvent(&thirdRun, IO_NO_INCREMENT, 0);
    inCallback = false;
  });

  LARGE_INTEGER generous;
  generous.QuadPart = -10LL * 10'000'000;  // 10 s
  ASSERT_EQ(KeWaitForSingleObject(&thirdRun, Executive, KernelMode, 0, &generous), STATUS_SUCCESS);
  // inCallback being false right after cancelTimer shows that cancel returns only once any running
  // callback has finished.
  EXPECT_TRUE(clock.cancelTimer(timer));
  EXPECT_FALSE(inCallback.load());
  int runsAtCancel = runs.load();

  LARGE_INTEGER pause;
  pause.QuadPart = -5 * 10'000;
  uint64_t before = clock.nowNanoseconds();
  // A 5 ms pause gives the timer room to fire again; the run count must not move after the cancel.
  KeDelayExecutionThread(KernelMode, 0, &pause);
  EXPECT_GE(clock.nowNanoseconds(), before + 5 * kMs) << "a delay never ends early";
  EXPECT_EQ(runs.load(), runsAtCancel);
  EXPECT_EQ(level.load(), DISPATCH_LEVEL);
}

}  // namespace
