/*
 * Tests how IoCompleteRequest walks completion routines up a three-device stack. Every routine is
 * recordCompletion, which logs the device it ran for, the status and PendingReturned into the
 * Hop's log and answers with the Hop's status; hops_[0] belongs to the creator, is set before
 * sending, and sees no device. The upper devices copy their location down and may set a routine,
 * while the bottom one does whatever `bottom` says. Tests cover the order of routines,
 * STATUS_MORE_PROCESSING_REQUIRED stopping the walk, pending passed upward, success, error and
 * cancel selection, and bug checks on misuse.
 */
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/io.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr int kCreator = -1;  // the device a creator's completion routine is called with (none)

struct Seen {
  int device;
  NTSTATUS status;
  bool pendingReturned;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{device " << seen.device << ", status 0x" << std::hex << static_cast<uint32_t>(seen.status) << std::dec
       << ", pending " << seen.pendingReturned << "}";
}

// One completion routine's setting: what it records into and what it answers.
struct Hop {
  std::vector<Seen>* log;
  const DeviceStack* stack;
  NTSTATUS answer = STATUS_SUCCESS;
};

NTSTATUS recordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* hop = static_cast<Hop*>(context);
  // indexOf maps the device a routine is called with back to its stack index, which is kCreator
  // for the creator's routine.
  hop->log->push_back(Seen{hop->stack->indexOf(device), irp->IoStatus.Status, irp->PendingReturned != 0});
  // Passes pending up to the location above only while the IRP still has a location of its own, so
  // the creator's call marks nothing.
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  return hop->answer;
}

// Three devices; the upper two pass every request down with a completion routine (hops_[index]),
// the bottom one does what `bottom` says.
class IrpCompletionTest : public PoolCheckedTest {
 protected:
  IrpCompletionTest() : stack_(3) {
    // Each hop logs to the same log and stack and answers STATUS_SUCCESS unless a test changes it.
    for (Hop& hop : hops_) hop = Hop{&log_, &stack_};
    stack_.dispatch = [this](int index, PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
      if (index == 0) return bottom(irp);
      // The copy gives the lower device the same parameters, and it must come before setting a
      // routine, which is stored in the next location.
      IoCopyCurrentIrpStackLocationToNext(irp);
      if (withRoutine_[index]) IoSetCompletionRoutine(irp, recordCompletion, &hops_[index], 1, 1, 1);
      return IoCallDriver(stack_.device(index - 1), irp);
    };
  }

  // Sends a fresh IRP down with the creator's routine; returns IoCallDriver's answer.
  NTSTATUS send() {
    // The creator's routine is set on the fresh IRP before sending, so it runs last, after all the
    // device routines.
    irp_ = stack_.allocateIrp(IRP_MJ_INTERNAL_DEVICE_CONTROL);
    IoSetCompletionRoutine(irp_, recordCompletion, &hops_[0], 1, 1, 1);
    return IoCallDriver(stack_.top(), irp_);
  }

  void TearDown() override {
    // The test owns the IRP from send() and frees it here, once, whether or not the walk finished.
    if (irp_ != nullptr) IoFreeIrp(irp_);
    PoolCheckedTest::TearDown();
  }

  static NTSTATUS completeNow(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  std::function<NTSTATUS(PIRP)> bottom = [](PIRP irp) { return completeNow(irp, STATUS_SUCCESS); };
  std::vector<Seen> log_;
  DeviceStack stack_;
  Hop hops_[3];  // [0] the creator's, [1] set by the middle device, [2] by the top device
  // The bottom device sets no routine, since no device lies below it.
  bool withRoutine_[3] = {false, true, true};
  PIRP irp_ = nullptr;
};

TEST_F(IrpCompletionTest, RoutinesRunUpwardEachWithItsOwnDeviceAndTheStatus) {
  bottom = [](PIRP irp) { return completeNow(irp, STATUS_DEVICE_DATA_ERROR); };

  EXPECT_EQ(send(), STATUS_DEVICE_DATA_ERROR);

  // The routines run bottom-up: the middle device's, then the top's, then the creator's, and each
  // sees the bottom's status.
  std::vector<Seen> expected = {{1, STATUS_DEVICE_DATA_ERROR, false},
                                {2, STATUS_DEVICE_DATA_ERROR, false},
                                {kCreator, STATUS_DEVICE_DATA_ERROR, false}};
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(irp_->CurrentLocation, irp_->StackCount + 2) << "the walk ended past the top";
}

TEST_F(IrpCompletionTest, MoreProcessingRequiredStopsTheWalkUntilTheRoutineOwnerCompletesAgain) {
  hops_[2].answer = STATUS_MORE_PROCESSING_REQUIRED;

  send();

  std::vector<Seen> stopped = {{1, STATUS_SUCCESS, false}, {2, STATUS_SUCCESS, false}};
  EXPECT_EQ(log_, stopped);
  // The walk stopped at the top device's routine, so the IRP's current location belongs to the top
  // device again.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp_)->DeviceObject, stack_.top()) << "back in the top device's hands";

  // The owner of the stopped routine completes again with a new status, and the walk resumes with
  // the creator's routine.
  irp_->IoStatus.Status = STATUS_UNSUCCESSFUL;
  IoCompleteRequest(irp_, IO_NO_INCREMENT);

  std::vector<Seen> finished = {{1, STATUS_SUCCESS, false}, {2, STATUS_SUCCESS, false}, {kCreator, STATUS_UNSUCCESSFUL, false}};
  EXPECT_EQ(log_, finished);
}

TEST_F(IrpCompletionTest, PendingReturnedTravelsUpThroughALocationWithoutRoutine) {
  // The middle device sets no routine, so PendingReturned has to pass through its location to
  // reach the top's routine.
  withRoutine_[1] = false;
  PIRP pended = nullptr;
  bottom = [&](PIRP irp) {
    IoMarkIrpPending(irp);
    pended = irp;
    return STATUS_PENDING;
  };

  EXPECT_EQ(send(), STATUS_PENDING);
  // Nothing has completed yet, so no routine has run.
  EXPECT_TRUE(log_.empty());

  completeNow(pended, STATUS_SUCCESS);

  // The middle device has no entry; the top's routine and the creator's both see pending as true.
  std::vector<Seen> expected = {{2, STATUS_SUCCESS, true}, {kCreator, STATUS_SUCCESS, true}};
  EXPECT_EQ(log_, expected);
}

struct SelectionCase {
  const char* name;
  NTSTATUS status;
  bool cancelled;
  bool onSuccess, onError, onCancel;
  bool called;
};

void PrintTo(const SelectionCase& row, std::ostream* out) { *out << row.name; }

class CompletionSelectionTest : public PoolCheckedTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(CompletionSelectionTest, RoutineRunsOnlyForTheSelectedOutcomes) {
  const SelectionCase& row = GetParam();
  DeviceStack stack(1);
  stack.dispatch = [&](int, PDEVICE_OBJECT, PIRP irp) {
    // With no cancel routine, IoCancelIrp only sets the IRP's Cancel flag.
    if (row.cancelled) IoCancelIrp(irp);
    irp->IoStatus.Status = row.status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return row.status;
  };
  std::vector<Seen> log;
  Hop hop{&log, &stack};
  PIRP irp = stack.allocateIrp(IRP_MJ_INTERNAL_DEVICE_CONTROL);
  // The three flags choose the outcomes for which the routine runs.
  IoSetCompletionRoutineEx(stack.top(), irp, recordCompletion, &hop, row.onSuccess, row.onError, row.onCancel);

  IoCallDriver(stack.top(), irp);

  EXPECT_EQ(log.size(), row.called ? 1u : 0u);
  IoFreeIrp(irp);
}

// Success selects on onSuccess, an error or warning on onError, and the Cancel flag on onCancel
// whatever the status, so STATUS_SUCCESS on a cancelled IRP still picks the cancel routine.
INSTANTIATE_TEST_SUITE_P(
    Table, CompletionSelectionTest,
    ::testing::Values(
        SelectionCase{"SuccessToSuccessOnly", STATUS_SUCCESS, false, true, false, false, true},
        SelectionCase{"SuccessToErrorAndCancel", STATUS_SUCCESS, false, false, true, true, false},
        SelectionCase{"ErrorToSuccessOnly", STATUS_DEVICE_NOT_CONNECTED, false, true, false, false, false},
        SelectionCase{"ErrorToErrorOnly", STATUS_DEVICE_NOT_CONNECTED, false, false, true, false, true},
        // A warning is not a success: it selects the error routine.
        SelectionCase{"WarningToErrorOnly", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
        SelectionCase{"CancelledToCancelOnly", STATUS_CANCELLED, true, false, false, true, true},
        SelectionCase{"CancelledToSuccessOnly", STATUS_CANCELLED, true, true, false, false, false},
        // Cancel selection follows the IRP's Cancel flag, not the status.
        SelectionCase{"CancelledStatusWithoutCancelToCancelOnly", STATUS_CANCELLED, false, false, false, true, false},
        SelectionCase{"SuccessOfCancelledIrpToCancelOnly", STATUS_SUCCESS, true, false, false, true, true}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(IrpCompletionTest, BrokenCompletionRulesAreBugChecks) {
  // Completing an IRP that has already been completed is a bug check.
  EXPECT_DEATH(
      {
        send();
        IoCompleteRequest(irp_, IO_NO_INCREMENT);
      },
      "MULTIPLE_IRP_COMPLETE_REQUESTS");
  // Completing with STATUS_PENDING is reported as the same bug check.
  EXPECT_DEATH(
      {
        bottom = [](PIRP irp) { return completeNow(irp, STATUS_PENDING); };
        send();
      },
      "MULTIPLE_IRP_COMPLETE_REQUESTS");
  // IoAllocateIrp(2) gives a three-device stack too few locations, so passing it down runs out of
  // locations.
  EXPECT_DEATH(
      {
        // Built for a stack one device shorter than the one it is sent to.
        irp_ = IoAllocateIrp(2, 0);
        IoCallDriver(stack_.top(), irp_);
      },
      "NO_MORE_IRP_STACK_LOCATIONS");
}

}  // namespace
