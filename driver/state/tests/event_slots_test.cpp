/*
 * Checks EventSlots, which keeps its own reference to a client's event in each slot and sets it on
 * request. Each test creates auto-reset events in a local client process and counts sets by
 * reading the counter behind the event's descriptor. Pool checks on the event-object tag show
 * whether a replaced, refused or removed event was released. One test signals from a raised-IRQL
 * thread while another thread keeps replacing the slot's event.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "driver/state/event_slots.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr ULONG kEventObjectTag = KiPoolTag("ObEv");

// A client process in this test's own process, whose requests the test runs in its context.
class EventSlotsTest : public PoolCheckedTest {
 protected:
  // How often the event behind `handle` was set since it was last looked at (an auto-reset
  // user event counts every set until a wait takes them).
  uint64_t setsSinceLastLook(HANDLE handle) {
    uint64_t count = 0;
    // A short or failed read counts as no sets.
    if (read(client->handles().lookup(handle)->fd, &count, sizeof count) != sizeof count) return 0;
    return count;
  }
  HANDLE newEvent() { return client->handles().createEvent(false, false); }

  std::shared_ptr<LocalProcess> client = std::make_shared<LocalProcess>();
  CurrentProcessScope inClient{client};
};

}  // namespace

TEST_F(EventSlotsTest, SignalsReachTheClientsEventThroughItsHandle) {
  EventSlots slots;
  HANDLE rateChange = newEvent();
  ASSERT_EQ(slots.SetEventSlot(EventSlot::RateChange, rateChange), STATUS_SUCCESS);
  EXPECT_TRUE(slots.holdsEvent(EventSlot::RateChange));

  slots.SignalEvent(EventSlot::RateChange);
  slots.SignalEvent(EventSlot::BufferSwitch);  // empty: nothing happens
  EXPECT_EQ(setsSinceLastLook(rateChange), 1u);

  // The slot holds its own reference: the client closing its handle does not silence it.
  const int watcher = dup(client->handles().lookup(rateChange)->fd);
  client->handles().closeHandle(rateChange);
  slots.SignalEvent(EventSlot::RateChange);
  uint64_t count = 0;
  EXPECT_EQ(read(watcher, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  close(watcher);
}

TEST_F(EventSlotsTest, ReplacingOrClearingASlotReleasesTheEventItHeld) {
  EventSlots slots;
  HANDLE first = newEvent();
  HANDLE second = newEvent();
  ASSERT_EQ(slots.SetEventSlot(EventSlot::BufferSwitch, first), STATUS_SUCCESS);
  ASSERT_EQ(slots.SetEventSlot(EventSlot::BufferSwitch, second), STATUS_SUCCESS);
  // One event-object block remains after the replacement, so the first reference was released.
  EXPECT_EQ(pool_hooks::outstanding(kEventObjectTag).blocks, 1u);

  slots.SignalEvent(EventSlot::BufferSwitch);
  EXPECT_EQ(setsSinceLastLook(first), 0u);
  EXPECT_EQ(setsSinceLastLook(second), 1u);

  ASSERT_EQ(slots.SetEventSlot(EventSlot::BufferSwitch, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(slots.holdsEvent(EventSlot::BufferSwitch));
  expectNoBlocksTagged(kEventObjectTag);
}

TEST_F(EventSlotsTest, AHandleThatIsNoEventEmptiesTheSlotWithTheReferenceStatus) {
  EventSlots slots;
  HANDLE held = newEvent();
  ASSERT_EQ(slots.SetEventSlot(EventSlot::RateChange, held), STATUS_SUCCESS);
  HANDLE closed = newEvent();
  client->handles().closeHandle(closed);

  // The failed reference's status is returned, and the event held before is released rather than
  // kept.
  EXPECT_EQ(slots.SetEventSlot(EventSlot::RateChange, closed), STATUS_INVALID_HANDLE);
  EXPECT_FALSE(slots.holdsEvent(EventSlot::RateChange));
  slots.SignalEvent(EventSlot::RateChange);
  EXPECT_EQ(setsSinceLastLook(held), 0u);
  expectNoBlocksTagged(kEventObjectTag);
}

TEST_F(EventSlotsTest, RemovalSetsDeviceRemovedSixTimesThenEmptiesEverySlot) {
  EventSlots slots;
  HANDLE removed = newEvent();
  HANDLE rateChange = newEvent();
  ASSERT_EQ(slots.SetEventSlot(EventSlot::DeviceRemoved, removed), STATUS_SUCCESS);
  ASSERT_EQ(slots.SetEventSlot(EventSlot::RateChange, rateChange), STATUS_SUCCESS);

  slots.SignalRemoval();
  // DeviceRemoved gets six sets, and no other slot is signalled.
  EXPECT_EQ(setsSinceLastLook(removed), 6u);
  EXPECT_EQ(setsSinceLastLook(rateChange), 0u);
  for (uint32_t i = 0; i < EventSlots::kSlotCount; ++i) EXPECT_FALSE(slots.holdsEvent(static_cast<EventSlot>(i)));
  expectNoBlocksTagged(kEventObjectTag);
}

TEST_F(EventSlotsTest, ASignalAtDispatchLevelNeverUsesAnEventBeingReplaced) {
  EventSlots slots;
  std::atomic<bool> done{false};
  std::thread completionPath([&] {
    KIRQL oldLevel;
    // Raises this thread to DISPATCH_LEVEL and signals until the replacement loop ends.
    KeRaiseIrql(DISPATCH_LEVEL, &oldLevel);
    while (!done.load()) {
      slots.SignalEvent(EventSlot::BufferSwitch);
      std::this_thread::yield();
    }
    KeLowerIrql(oldLevel);
  });
  // A released event's pages become inaccessible, so a signal that raced its release would fault.
  for (int i = 0; i < 500; ++i) {
    HANDLE handle = newEvent();
    ASSERT_EQ(slots.SetEventSlot(EventSlot::BufferSwitch, handle), STATUS_SUCCESS);
    // With the client handle closed at once, the next replacement is what releases this event.
    client->handles().closeHandle(handle);
  }
  // Empties the slot, so the last event is released before the signalling thread stops.
  slots.SetEventSlot(EventSlot::BufferSwitch, nullptr);
  done = true;
  completionPath.join();
  expectNoBlocksTagged(kEventObjectTag);
}
