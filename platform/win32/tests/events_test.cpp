/*
 * Tests event handles over the fixture's in-process transport. It covers auto-reset and
 * manual-reset behaviour under zero, bounded and infinite waits, and signalling from another
 * thread. It also covers the kernel signalling the object that a handle refers to, and refusals
 * for handles that are not open events and for named events. A last test, without the fixture,
 * checks that the last error is kept per thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/event.h"
#include "platform/kernel/object.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/tests/interface_device.h"
#include "platform/win32/win32_errors.h"

namespace {

using EventsTest = InProcessWin32Test;

TEST_F(EventsTest, AutoResetEventsReleaseOneWaitAndManualResetEventsStaySignalled) {
  HANDLE autoReset = CreateEventA(nullptr, 0, 1, nullptr);
  HANDLE manualReset = CreateEventA(nullptr, 1, 1, nullptr);
  ASSERT_NE(autoReset, nullptr);
  ASSERT_NE(manualReset, nullptr);

  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "the wait cleared it";
  ASSERT_TRUE(SetEvent(autoReset));
  // Two sets with no wait between them still leave only one signal: the event holds a state, not a
  // count.
  ASSERT_TRUE(SetEvent(autoReset));
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "two sets signal it once";

  EXPECT_EQ(WaitForSingleObject(manualReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualReset, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manualReset));
  // Waits the full 20 ms and times out, since the manual event was cleared.
  EXPECT_EQ(WaitForSingleObject(manualReset, 20), WAIT_TIMEOUT);
  ASSERT_TRUE(ResetEvent(manualReset)) << "clearing a clear event is fine";

  EXPECT_TRUE(CloseHandle(autoReset));
  EXPECT_TRUE(CloseHandle(manualReset));
}

TEST_F(EventsTest, AnInfiniteWaitEndsWhenAnotherThreadSignals) {
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  // The wait may begin before or after the set; either way it must end with WAIT_OBJECT_0.
  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventsTest, TheKernelWakesTheProcessThroughTheHandle) {
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  PVOID object = nullptr;
  {
    // The lookup runs as the test's process so the handle is resolved in that process's table.
    CurrentProcessScope request(transport->process());
    ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
  }
  // Signals the kernel object directly, and the change is seen through the handle.
  KeSetEvent(static_cast<PRKEVENT>(object), IO_NO_INCREMENT, 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // Releases the reference taken by the lookup, so no pool block is left behind.
  ObDereferenceObject(object);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventsTest, WaitsAndSignalsOnAnythingButAnOpenEventFail) {
  InterfaceDevice device{GUID{1, 2, 3, {4}}};
  HANDLE file = CreateFileA(device.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE closed = CreateEventA(nullptr, 1, 1, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // A file, a closed event, null and INVALID_HANDLE_VALUE are all refused by wait, set and reset.
  for (HANDLE handle : {file, closed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ResetEvent(handle));
  }
  // Named events are refused with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateEventA(nullptr, 0, 0, "Global\\Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(file));
}

TEST(LastError, BelongsToTheThread) {
  SetLastError(ERROR_GEN_FAILURE);
  DWORD seenElsewhere = 1;
  std::thread other([&] { seenElsewhere = GetLastError(); });
  other.join();
  // A new thread starts with ERROR_SUCCESS, and the setting thread keeps its own value.
  EXPECT_EQ(seenElsewhere, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

}  // namespace
