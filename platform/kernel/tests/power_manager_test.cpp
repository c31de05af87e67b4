/*
 * Tests the kernel's power management: system suspend and resume across the test plug-and-play
 * tree, and the per-device routines PoRequestPowerIrp and PoSetPowerState on a bare two-device
 * stack. SystemPowerTest plugs a bus with one child under the root bus. Its tests compare the
 * ordered power requests that each driver records, and where in the trace the suspend and resume
 * broadcasts fell. PowerRequestTest sends requests down a DeviceStack whose dispatch callback the
 * test installs, and records what the completion routine was handed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pnp_test_support.h"

namespace {

using ::testing::ElementsAre;

class SystemPowerTest : public PnpTest {
 protected:
  void SetUp() override {
    PnpTest::SetUp();
    installTestDrivers();
    bus = rootBus().plugIn(busIds(u"1"));
    child = childOf(bus);
    // The request log and the two broadcast logs are reset after plugging in, so each test checks
    // only what it causes.
    requests();
    broadcasts_.clear();
    linesAtBroadcast_.clear();
  }
  void TearDown() override {
    // A test that left the system suspended is resumed before the base TearDown runs, so the next
    // test starts from PowerSystemWorking.
    if (KiSystemPowerState() != PowerSystemWorking) KiResumeSystem();
    PnpTest::TearDown();
  }

  // Trace lines printed before the broadcast of `kind`.
  size_t linesBefore(DeviceBroadcastKind kind) {
    // broadcasts_ and linesAtBroadcast_ are parallel: entry i holds the number of trace lines
    // printed when broadcast i was seen, and the first broadcast of the kind is the one used.
    for (size_t i = 0; i < broadcasts_.size(); ++i) {
      if (broadcasts_[i].kind == kind) return linesAtBroadcast_[i];
    }
    // A missing broadcast fails the test, and the 0 it returns then fails the caller's own check.
    ADD_FAILURE() << "no such broadcast";
    return 0;
  }

  PDEVICE_OBJECT bus = nullptr;
  PDEVICE_OBJECT child = nullptr;
};

TEST_F(SystemPowerTest, SuspendAndResumeReachEveryStartedStackInOrder) {
  ASSERT_EQ(KiSuspendSystem(), STATUS_SUCCESS);
  EXPECT_EQ(KiSystemPowerState(), PowerSystemSleeping3);
  // Queries go from the child upward, with the bus following its system query by a D3 device
  // query; the sets repeat that order, so children power down before their parents.
  EXPECT_THAT(requests({"power"}),
              ElementsAre("child power QUERY S3", "childpdo power QUERY S3",
                          // the bus driver asks for the device request that goes with the system request
                          "bus power QUERY S3", "root power QUERY S3", "bus power QUERY D3", "root power QUERY D3",
                          // children go down first
                          "child power SET S3", "childpdo power SET S3", "bus power SET S3", "root power SET S3",
                          "bus power SET D3", "root power SET D3"));
  const std::vector<std::string> lines = trace().lines();
  const size_t suspendAt = linesBefore(DeviceBroadcastKind::Suspend);
  ASSERT_GE(suspendAt, 1u);
  // The line just before the Suspend broadcast is the last query, so the broadcast falls after
  // every query and before any SET.
  EXPECT_EQ(lines[suspendAt - 1], "pnptest root power QUERY D3") << "announced once every device agreed, before any went down";
  EXPECT_EQ(KiDevicePowerState(IoGetAttachedDevice(bus)), PowerDeviceD3);
  EXPECT_EQ(KiDevicePowerState(bus), PowerDeviceD3);

  // A second suspend while the system is sleeping is refused.
  EXPECT_EQ(KiSuspendSystem(), STATUS_INVALID_DEVICE_REQUEST) << "suspended already";
  ASSERT_EQ(KiResumeSystem(), STATUS_SUCCESS);
  EXPECT_EQ(KiSystemPowerState(), PowerSystemWorking);
  // On resume the bus comes back before the child, the reverse of the suspend order.
  EXPECT_THAT(requests({"power"}), ElementsAre("bus power SET S0", "root power SET S0", "bus power SET D0",
                                               "root power SET D0", "child power SET S0", "childpdo power SET S0"));
  // The Resume broadcast comes after the last trace line, once every device is back.
  EXPECT_EQ(linesBefore(DeviceBroadcastKind::Resume), trace().lines().size()) << "announced once every device is back";
  EXPECT_EQ(KiDevicePowerState(IoGetAttachedDevice(bus)), PowerDeviceD0);
  EXPECT_EQ(KiResumeSystem(), STATUS_INVALID_DEVICE_REQUEST) << "not suspended";
}

TEST_F(SystemPowerTest, ARefusedQueryCancelsTheSuspendForThoseThatAgreed) {
  // The bus refuses the system query, so the child, which had already agreed, gets SET S0 to
  // cancel, and the bus sees no device query and no SET S3.
  testBusDriverKnobs.refuseQueryPower = true;
  EXPECT_EQ(KiSuspendSystem(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(KiSystemPowerState(), PowerSystemWorking);
  EXPECT_THAT(requests({"power"}),
              ElementsAre("child power QUERY S3", "childpdo power QUERY S3", "bus power QUERY S3",
                          "child power SET S0", "childpdo power SET S0"));
  // No broadcast is made for a refused suspend.
  EXPECT_TRUE(broadcasts_.empty());
}

TEST_F(SystemPowerTest, StacksThatAreNotStartedAreLeftAlone) {
  // Once the child is stopped, only the started stacks, the bus and the root, get SET S3.
  ASSERT_EQ(KiQueryStopDevice(child), STATUS_SUCCESS);
  ASSERT_EQ(KiStopDevice(child), STATUS_SUCCESS);
  requests();
  ASSERT_EQ(KiSuspendSystem(), STATUS_SUCCESS);
  EXPECT_THAT(requests({"power SET S"}), ElementsAre("bus power SET S3", "root power SET S3"));
}

// PoRequestPowerIrp on a two-device stack whose devices complete what they get.
class PowerRequestTest : public PoolCheckedTest {
 protected:
  // What the completion routine last received, and how many times it ran.
  struct Completion {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0;
    POWER_STATE state{};
    NTSTATUS status = STATUS_SUCCESS;
  };

  // Has the completion callback's signature; the context is a Completion, overwritten on each call
  // with that call's arguments and a count one higher.
  static void recordCompletion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                               PIO_STATUS_BLOCK ioStatus) {
    auto* completion = static_cast<Completion*>(context);
    *completion = Completion{completion->calls + 1, device, minor, state, ioStatus->Status};
  }

  DeviceStack stack{2};
  Completion completion;
};

TEST_F(PowerRequestTest, TheCompletionGetsTheRequestAndItsFinalStatus) {
  PIRP held = nullptr;
  std::vector<int> reached;
  // Device 1, the top of the stack, passes the request down; device 0 pends it and keeps it for
  // the test to complete later.
  stack.dispatch = [&](int index, PDEVICE_OBJECT, PIRP irp) {
    reached.push_back(index);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(location->MajorFunction, IRP_MJ_POWER);
    EXPECT_EQ(location->Parameters.Power.Type, DevicePowerState);
    EXPECT_EQ(location->Parameters.Power.State.DeviceState, PowerDeviceD2);
    // Until a driver sets a status, a power request carries STATUS_NOT_SUPPORTED.
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    if (index == 1) return test_driver::passDown(stack.device(0), irp);
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  PIRP sent = nullptr;
  // The request names device 0 but enters at the top of its stack; sent receives the IRP, and
  // STATUS_PENDING comes back because the bottom driver pended it.
  EXPECT_EQ(PoRequestPowerIrp(stack.device(0), IRP_MN_SET_POWER, d2, recordCompletion, &completion, &sent),
            STATUS_PENDING);
  EXPECT_EQ(sent, held);
  EXPECT_THAT(reached, ElementsAre(1, 0)) << "from the top of the stack";
  EXPECT_EQ(completion.calls, 0) << "still pending";

  // Completing the held IRP runs the completion once, with the device, minor function and state
  // given to PoRequestPowerIrp and the status the driver completed with.
  test_driver::complete(held, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.device, stack.device(0));
  EXPECT_EQ(completion.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(completion.state.DeviceState, PowerDeviceD2);
  EXPECT_EQ(completion.status, STATUS_DEVICE_DATA_ERROR);
}

TEST_F(PowerRequestTest, RequestsThatCannotBeMadeAreNotSent) {
  bool reached = false;
  stack.dispatch = [&](int, PDEVICE_OBJECT, PIRP irp) {
    reached = true;
    return test_driver::complete(irp, STATUS_SUCCESS);
  };
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // sent starts out pointing at a local IRP, so the test can see that a refused request sets it to
  // null.
  IRP stale{};
  PIRP sent = &stale;
  // 0x7F is not a minor function this routine accepts.
  EXPECT_EQ(PoRequestPowerIrp(stack.device(0), 0x7F, d3, recordCompletion, &completion, &sent), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sent, nullptr);
  // Making the next request's first allocation fail leaves no IRP to send; a null sent pointer is
  // accepted.
  pool_hooks::failNthAllocation(1);
  EXPECT_EQ(PoRequestPowerIrp(stack.device(0), IRP_MN_SET_POWER, d3, recordCompletion, &completion, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  // Neither refusal reached a driver or ran the completion.
  EXPECT_FALSE(reached);
  EXPECT_EQ(completion.calls, 0);
}

TEST_F(PowerRequestTest, PoSetPowerStateKeepsEachKindOfStateApart) {
  POWER_STATE state;
  state.DeviceState = PowerDeviceD3;
  // PoSetPowerState returns the previous state of the kind it names, and device and system states
  // are kept apart: setting S3 after D3 still reports no earlier system state.
  EXPECT_EQ(PoSetPowerState(stack.device(1), DevicePowerState, state).DeviceState, PowerDeviceUnspecified);
  state.SystemState = PowerSystemSleeping3;
  EXPECT_EQ(PoSetPowerState(stack.device(1), SystemPowerState, state).SystemState, PowerSystemUnspecified);
  state.DeviceState = PowerDeviceD0;
  // Setting D0 returns the D3 stored before it, while device 0, which was never set, stays
  // unspecified.
  EXPECT_EQ(PoSetPowerState(stack.device(1), DevicePowerState, state).DeviceState, PowerDeviceD3);
  EXPECT_EQ(KiDevicePowerState(stack.device(1)), PowerDeviceD0);
  EXPECT_EQ(KiDevicePowerState(stack.device(0)), PowerDeviceUnspecified);
  // KiForgetPowerState drops the device's stored state back to unspecified.
  KiForgetPowerState(stack.device(1));
  EXPECT_EQ(KiDevicePowerState(stack.device(1)), PowerDeviceUnspecified);
}

}  // namespace
