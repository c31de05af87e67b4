/*
 * Tests the object manager's view of user event handles: referencing a handle builds a kernel
 * event in pool that shares the user's signal descriptor, reference counts decide when that event
 * is freed, and bad handles or bad calls fail in defined ways. ObjectTest gives each test a
 * LocalProcess made current through a scope, plus a count of open descriptors taken at SetUp.
 * TearDown drops the scope and then the process and requires the count to match, so every
 * descriptor duplicated for an event object must have been closed by then.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

#include "platform/kernel/arena.h"
#include "platform/kernel/event.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr ULONG kEventObjectTag = KiPoolTag("ObEv");

// Counts the entries of /proc/self/fd, including the directory's own descriptor and its dot
// entries. The extras are the same at every call, so two counts can still be compared.
int openDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// A zero timeout makes poll answer at once whether the descriptor is signalled, without waiting.
bool readable(int fd) {
  pollfd request{fd, POLLIN, 0};
  return poll(&request, 1, 0) == 1;
}

// A request from a process that owns event handles; every test must also give back every
// descriptor the object manager duplicated.
class ObjectTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // The arena's descriptor is opened before the baseline count, so it is not taken for a leak at
    // TearDown.
    KiNonPagedArena();  // its memfd opens on first use and stays
    descriptorsBefore = openDescriptors();
  }
  void TearDown() override {
    // The scope holds the process too, so both must be dropped before the process closes its
    // handles' descriptors for the count.
    scope.reset();
    process.reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    PoolCheckedTest::TearDown();
  }

  NTSTATUS reference(HANDLE handle, POBJECT_TYPE type, PVOID* object) {
    // Asks in user mode for EVENT_MODIFY_STATE, the access KeSetEvent and KeResetEvent need.
    return ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, type, UserMode, object, nullptr);
  }

  int descriptorsBefore = 0;
  std::shared_ptr<LocalProcess> process = std::make_shared<LocalProcess>();
  std::unique_ptr<CurrentProcessScope> scope = std::make_unique<CurrentProcessScope>(process);
};

TEST_F(ObjectTest, SettingTheReferencedEventWakesTheUserEvenAfterItClosedItsHandle) {
  // An auto-reset event that starts not signalled, which the reference turns into a
  // SynchronizationEvent.
  HANDLE handle = process->handles().createEvent(false, false);
  ASSERT_NE(handle, nullptr);
  const int userFd = process->handles().lookup(handle)->fd;
  PVOID object = nullptr;
  ASSERT_EQ(reference(handle, *ExEventObjectType, &object), STATUS_SUCCESS);
  EXPECT_EQ(pool_hooks::outstanding(kEventObjectTag).blocks, 1u);
  auto* event = static_cast<PRKEVENT>(object);
  EXPECT_EQ(event->type, SynchronizationEvent);

  EXPECT_FALSE(readable(userFd));
  // Setting the kernel event signals the user's own descriptor, which is how a waiting user thread
  // would see it.
  KeSetEvent(event, IO_NO_INCREMENT, false);
  EXPECT_TRUE(readable(userFd));

  // The user keeps a descriptor of its own (as a waiting thread would) and closes the handle.
  const int waiter = dup(userFd);
  // The reset first, so the readability checked after the close comes only from the later set.
  KeResetEvent(event);
  ASSERT_TRUE(process->handles().closeHandle(handle));
  // The handle is closed, but the referenced object kept its own descriptor on the same event, so
  // the set still reaches the waiter's duplicate.
  KeSetEvent(event, IO_NO_INCREMENT, false);
  EXPECT_TRUE(readable(waiter));
  close(waiter);

  ObDereferenceObject(object);
  expectNoBlocksTagged(kEventObjectTag);
}

TEST_F(ObjectTest, AManualResetUserEventBecomesANotificationEvent) {
  // A manual-reset event that starts signalled, referenced with no type filter, which nullptr
  // allows.
  HANDLE handle = process->handles().createEvent(true, true);
  PVOID object = nullptr;
  ASSERT_EQ(reference(handle, nullptr, &object), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<PRKEVENT>(object)->type, NotificationEvent);
  EXPECT_EQ(KeReadStateEvent(static_cast<PRKEVENT>(object)), 1);
  ObDereferenceObject(object);
}

TEST_F(ObjectTest, TheLastDereferenceFreesTheObject) {
  HANDLE handle = process->handles().createEvent(false, false);
  PVOID object = nullptr;
  ASSERT_EQ(reference(handle, *ExEventObjectType, &object), STATUS_SUCCESS);
  // Both calls return the count after the change, so 2 and then 1, and the event's pool block
  // stays until the count reaches 0.
  EXPECT_EQ(ObReferenceObject(object), 2);
  EXPECT_EQ(ObDereferenceObject(object), 1);
  EXPECT_EQ(pool_hooks::outstanding(kEventObjectTag).blocks, 1u);
  EXPECT_EQ(ObfDereferenceObject(object), 0);
  expectNoBlocksTagged(kEventObjectTag);
}

TEST_F(ObjectTest, HandlesThatCannotBeReferencedGiveTheirStatusAndNoObject) {
  HANDLE event = process->handles().createEvent(false, false);
  HANDLE closed = process->handles().createEvent(false, false);
  process->handles().closeHandle(closed);
  // Every failing case must also leave the output pointer nullptr. 0x7777 is only a value no
  // handle was issued for.
  const struct {
    const char* name;
    HANDLE handle;
    POBJECT_TYPE type;
    NTSTATUS status;
  } cases[] = {
      {"null handle", nullptr, *ExEventObjectType, STATUS_INVALID_HANDLE},
      {"never opened", reinterpret_cast<HANDLE>(0x7777), *ExEventObjectType, STATUS_INVALID_HANDLE},
      {"closed", closed, *ExEventObjectType, STATUS_INVALID_HANDLE},
      {"an event asked for as a thread", event, *PsThreadType, STATUS_OBJECT_TYPE_MISMATCH},
      {"an event asked for as a file", event, *IoFileObjectType, STATUS_OBJECT_TYPE_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PVOID object = nullptr;
    EXPECT_EQ(reference(c.handle, c.type, &object), c.status);
    EXPECT_EQ(object, nullptr);
  }
  // With the scope dropped there is no current process, so even a live handle is reported invalid.
  scope.reset();
  PVOID object = nullptr;
  EXPECT_EQ(reference(event, *ExEventObjectType, &object), STATUS_INVALID_HANDLE) << "no process context";
}

TEST_F(ObjectTest, AllocationFailureGivesInsufficientResources) {
  HANDLE handle = process->handles().createEvent(false, false);
  // Failing the event-object tag makes building the kernel event fail, which is reported as a
  // resource shortage.
  pool_hooks::failTag(kEventObjectTag);
  PVOID object = nullptr;
  EXPECT_EQ(reference(handle, *ExEventObjectType, &object), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ObjectTest, MisuseIsABugCheck) {
  // An event embedded in the caller's storage was never created by the object manager, so
  // dereferencing it is a bug check.
  EXPECT_DEATH(
      {
        KEVENT embedded;
        KeInitializeEvent(&embedded, NotificationEvent, false);
        ObDereferenceObject(&embedded);
      },
      "BUG CHECK 0x00000018 ");
  // A pointer 64 bytes into a pool block is not the start of any object, so referencing it is a
  // bug check.
  EXPECT_DEATH(
      {
        void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 128, kEventObjectTag);
        ObReferenceObject(static_cast<uint8_t*>(block) + 64);
      },
      "BUG CHECK 0x00000018 ");
  HANDLE handle = process->handles().createEvent(false, false);
  // Referencing a handle at DISPATCH_LEVEL ends in a bug check.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PVOID object;
        reference(handle, *ExEventObjectType, &object);
      },
      "BUG CHECK 0x0000000A ");
}

}  // namespace
