/*
 * Tests IRPs built by IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest and sent down
 * a DeviceStack, whose dispatch lambda plays each device's driver, with index 0 at the bottom. For
 * a buffered code the driver works in a system buffer; on completion the output is copied back as
 * far as the status and Information allow, and the event and status block given to the builder are
 * filled. Other tests cover completion on another thread, the internal METHOD_NEITHER form that
 * passes the caller's pointer unchanged, a failed system-buffer allocation, and a synchronous PnP
 * request.
 */
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/event.h"
#include "platform/kernel/io.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

// The two codes differ in transfer method: buffered goes through a system buffer, while neither
// passes the caller's pointers as they are.
constexpr ULONG kBufferedCode = CTL_CODE(0x2A, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeitherCode = CTL_CODE(0x2A, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);

struct Answer {
  const char* name;
  NTSTATUS status;
  ULONG_PTR information;  // what the driver reports
  size_t copiedBack;      // what reaches the caller's 8-byte output buffer
};

void PrintTo(const Answer& row, std::ostream* out) { *out << row.name; }

class BuiltDeviceControlTest : public PoolCheckedTest, public ::testing::WithParamInterface<Answer> {};

// The driver upper-cases the input into the system buffer and answers as the row says.
TEST_P(BuiltDeviceControlTest, OutputStatusAndEventReachTheCaller) {
  const Answer& row = GetParam();
  DeviceStack stack(2);
  stack.dispatch = [&](int index, PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
    // The top device hands the IRP unchanged to the bottom device by skipping its own stack
    // location.
    if (index == 1) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(stack.device(0), irp);
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(location->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(location->Parameters.DeviceIoControl.IoControlCode, kBufferedCode);
    EXPECT_EQ(location->Parameters.DeviceIoControl.InputBufferLength, 4u);
    EXPECT_EQ(location->Parameters.DeviceIoControl.OutputBufferLength, 8u);
    auto* buffer = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
    // Fills all 8 bytes of the system buffer; only the first copiedBack of them may reach the
    // caller's output.
    std::memcpy(buffer, "ABCDEFGH", 8);
    irp->IoStatus.Status = row.status;
    irp->IoStatus.Information = row.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return row.status;
  };
  char input[4] = {'a', 'b', 'c', 'd'};
  // Nine bytes so that std::string(output) finds a terminator; only 8 are given to the builder as
  // the output length.
  char output[9] = "........";
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK result{};

  // The 0 selects a normal, not internal, device control; the builder stores the event and status
  // block for completion to fill.
  PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, stack.top(), input, sizeof input, output, 8, 0, &done, &result);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(stack.top(), irp), row.status);

  // The event is set on completion whatever the status, even for an error.
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(result.Status, row.status);
  EXPECT_EQ(result.Information, row.information);
  // With copiedBack 6 the expected output is "ABCDEF..": the copied prefix followed by the
  // untouched dots.
  EXPECT_EQ(std::string(output), std::string("ABCDEFGH", row.copiedBack) + std::string(8 - row.copiedBack, '.'));
}

// Bytes copied back are the smaller of Information and the 8-byte output for a success or a
// warning, and none for an error: 6 gives 6, 64 gives 8, and an error with 6 gives 0.
INSTANTIATE_TEST_SUITE_P(Table, BuiltDeviceControlTest,
                         ::testing::Values(Answer{"Success", STATUS_SUCCESS, 6, 6},
                                           Answer{"WarningStillCopies", STATUS_BUFFER_OVERFLOW, 8, 8},
                                           Answer{"ErrorCopiesNothing", STATUS_INVALID_PARAMETER, 6, 0},
                                           // A driver that claims more than the caller's buffer holds.
                                           Answer{"InformationBeyondOutputIsCut", STATUS_SUCCESS, 64, 8}),
                         [](const ::testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

class IrpBuildTest : public PoolCheckedTest {};

TEST_F(IrpBuildTest, PendingRequestCompletedOnAnotherThreadWakesTheWaiter) {
  DeviceStack stack(1);
  // Keeps the IRP after dispatch returns STATUS_PENDING, so another thread can complete it later.
  PIRP held = nullptr;
  stack.dispatch = [&](int, PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  ULONG answer = 0;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK result{};
  // There is no input, and the output is `answer`, which can change only when completion copies
  // the system buffer back.
  PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, stack.top(), nullptr, 0, &answer, sizeof answer, 0, &done, &result);

  ASSERT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
  std::thread completer([&] {
    *static_cast<ULONG*>(held->AssociatedIrp.SystemBuffer) = 0x2A3BB8;
    held->IoStatus.Status = STATUS_SUCCESS;
    held->IoStatus.Information = sizeof(ULONG);
    IoCompleteRequest(held, IO_NO_INCREMENT);
  });
  // A null timeout waits until the other thread's completion sets the event.
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  completer.join();

  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(answer, 0x2A3BB8u);
}

TEST_F(IrpBuildTest, InternalNeitherRequestCarriesThePointersAsTheyAre) {
  DeviceStack stack(1);
  int urb = 0;
  IO_STACK_LOCATION copy{};
  stack.dispatch = [&](int, PDEVICE_OBJECT, PIRP irp) {
    copy = *IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  IO_STATUS_BLOCK result{};
  // The 1 makes an internal device control; there is no event, since dispatch completes the
  // request before IoCallDriver returns.
  PIRP irp = IoBuildDeviceIoControlRequest(kNeitherCode, stack.top(), &urb, sizeof urb, nullptr, 0, 1, nullptr, &result);

  IoCallDriver(stack.top(), irp);

  EXPECT_EQ(copy.MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  // With METHOD_NEITHER, Type3InputBuffer is the caller's own pointer and no system buffer is
  // made.
  EXPECT_EQ(copy.Parameters.DeviceIoControl.Type3InputBuffer, &urb);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
}

TEST_F(IrpBuildTest, FailedSystemBufferLeavesNothingBehind) {
  DeviceStack stack(1);
  char buffer[16] = {};
  IO_STATUS_BLOCK result{};
  pool_hooks::failNthAllocation(2);  // the IRP succeeds, its system buffer does not

  EXPECT_EQ(IoBuildDeviceIoControlRequest(kBufferedCode, stack.top(), buffer, 16, buffer, 16, 0, nullptr, &result),
            nullptr);
}

TEST_F(IrpBuildTest, SynchronousPnpRequestReachesTheStackAndFillsTheStatusBlock) {
  DeviceStack stack(2);
  UCHAR minorSeenAtBottom = 0xFF;
  stack.dispatch = [&](int index, PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
    if (index == 1) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(stack.device(0), irp);
    }
    minorSeenAtBottom = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    irp->IoStatus.Information = 7;
    NTSTATUS status = irp->IoStatus.Status;  // the IRP is gone once completed
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  };
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK result{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, stack.top(), nullptr, 0, nullptr, &done, &result);
  ASSERT_NE(irp, nullptr);
  // The status is preset before sending, as PnP requests expect, and the bottom device completes
  // with that status untouched.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // The minor function goes into the next location, which becomes the current one when
  // IoCallDriver passes the IRP to the top device.
  IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;

  EXPECT_EQ(IoCallDriver(stack.top(), irp), STATUS_NOT_SUPPORTED);

  // Seeing the minor at the bottom shows that the skip at the top carried the location down
  // unchanged.
  EXPECT_EQ(minorSeenAtBottom, IRP_MN_QUERY_CAPABILITIES);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(result.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(result.Information, 7u);
}

}  // namespace
