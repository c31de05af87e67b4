/*
 * Tests IRP cancellation against a driver that holds every request pending behind a cancel
 * routine. If dispatch finds the IRP already cancelled and can take its routine back, it completes
 * the request itself; otherwise cancelRoutine releases the cancel spin lock and completes it. The
 * completion routine records the final status, sets completed_ and returns
 * STATUS_MORE_PROCESSING_REQUIRED, so each test still owns its IRP and frees it. Tests cover
 * cancel from another thread, cancel before dispatch, and an IRP that has no cancel routine.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/event.h"
#include "platform/kernel/io.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

// A driver that holds every request until it is cancelled, following the cancel protocol: set
// the routine, then look at Cancel; if a canceller came first and the routine can be taken back,
// finish the request here.
class CancellableDriverTest : public PoolCheckedTest {
 protected:
  CancellableDriverTest() : stack_(1) {
    // A cancel routine gets no context, so it reaches the fixture through this static pointer;
    // only one fixture may be live at a time.
    current = this;
    stack_.dispatch = [this](int, PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
      IoSetCancelRoutine(irp, cancelRoutine);
      // Taking the routine back returns it only if it has not yet been claimed by a canceller; a
      // non-null result means the routine will not run, so dispatch must complete the request.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        completedByDispatch_ = true;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
      }
      IoMarkIrpPending(irp);
      return STATUS_PENDING;
    };
    KeInitializeEvent(&completed_, NotificationEvent, 0);
  }

  static void cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    current->cancelRoutineRuns_.fetch_add(1);
    current->levelInCancelRoutine_ = KeGetCurrentIrql();
    // Releases the cancel spin lock with the level saved in the IRP when it was taken, before
    // completing the request.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    current->levelAfterRelease_ = KeGetCurrentIrql();
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  static NTSTATUS onCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<CancellableDriverTest*>(context);
    self->finalStatus_ = irp->IoStatus.Status;
    KeSetEvent(&self->completed_, IO_NO_INCREMENT, 0);
    // Stops the completion walk so the IRP stays with the test, which frees it with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PIRP newIrp() {
    PIRP irp = stack_.allocateIrp(IRP_MJ_READ);
    // The three 1s make the routine run on success, on error and on cancel.
    IoSetCompletionRoutine(irp, onCompleted, this, 1, 1, 1);
    return irp;
  }

  static inline CancellableDriverTest* current = nullptr;
  DeviceStack stack_;
  KEVENT completed_;
  NTSTATUS finalStatus_ = STATUS_PENDING;
  std::atomic<int> cancelRoutineRuns_{0};
  KIRQL levelInCancelRoutine_ = PASSIVE_LEVEL;
  // Both start at the opposite of the expected value, so the checks prove the cancel routine
  // recorded them.
  KIRQL levelAfterRelease_ = DISPATCH_LEVEL;
  bool completedByDispatch_ = false;
};

TEST_F(CancellableDriverTest, CancelFromAnotherThreadRunsTheRoutineOnceAndCompletesCancelled) {
  PIRP irp = newIrp();
  ASSERT_EQ(IoCallDriver(stack_.top(), irp), STATUS_PENDING);

  BOOLEAN cancelled = 0;
  std::thread canceller([&] { cancelled = IoCancelIrp(irp); });
  canceller.join();
  ASSERT_EQ(KeWaitForSingleObject(&completed_, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);

  EXPECT_TRUE(cancelled);
  EXPECT_EQ(finalStatus_, STATUS_CANCELLED);
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(levelInCancelRoutine_, DISPATCH_LEVEL) << "runs under the cancel spin lock";
  EXPECT_EQ(levelAfterRelease_, PASSIVE_LEVEL) << "the release returns to the canceller's level";
  // The second cancel finds no routine, because the first cancel took it, and returns false.
  EXPECT_FALSE(IoCancelIrp(irp)) << "the routine was taken by the first cancel";
  EXPECT_EQ(cancelRoutineRuns_.load(), 1);
  IoFreeIrp(irp);
}

TEST_F(CancellableDriverTest, CancelBeforeTheDriverSetItsRoutineIsFinishedByTheDriver) {
  PIRP irp = newIrp();
  // No cancel routine is set yet, so IoCancelIrp only sets Cancel and returns false.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);

  EXPECT_EQ(IoCallDriver(stack_.top(), irp), STATUS_CANCELLED);

  EXPECT_TRUE(completedByDispatch_);
  EXPECT_EQ(finalStatus_, STATUS_CANCELLED);
  EXPECT_EQ(cancelRoutineRuns_.load(), 0);
  IoFreeIrp(irp);
}

TEST(IrpCancelTest, IrpWithoutCancelRoutineIsOnlyMarked) {
  PIRP irp = IoAllocateIrp(1, 0);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the cancel spin lock was released";
  IoFreeIrp(irp);
}

}  // namespace
