/*
 * Tests broadcasts of device interface arrival and removal, and subscribing to and unsubscribing
 * from those broadcasts. SetUp subscribes a listener that copies every broadcast into seen, then
 * registers one interface of kClass on device 0 of a one-device stack without enabling it.
 * TearDown unsubscribes first, then frees the link and removes the device's interfaces, so
 * removals made during cleanup never reach a vector the test is done with.
 */
#include <gtest/gtest.h>

#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

// The interface class for every registration in these tests.
constexpr GUID kClass = {0x3D4C9E53, 0x7A6F, 0x4182, {0xBC, 0xAD, 0x9E, 0x8F, 0x7A, 0x61, 0x52, 0x43}};

class DeviceBroadcastTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // Subscribed before the registration, so the listener sees everything the tests cause.
    subscription_ = KiSubscribeDeviceBroadcasts([this](const DeviceBroadcast& broadcast) { seen.push_back(broadcast); });
    ASSERT_EQ(IoRegisterDeviceInterface(stack.device(0), &kClass, nullptr, &link), STATUS_SUCCESS);
  }
  void TearDown() override {
    KiUnsubscribeDeviceBroadcasts(subscription_);
    RtlFreeUnicodeString(&link);
    KiRemoveDeviceInterfaces(stack.device(0));
    PoolCheckedTest::TearDown();
  }

  // The link as the class listing reports it, or an empty string when no interface of the class is
  // enabled.
  std::string linkText() const { return KiListDeviceInterfaces(kClass).empty() ? "" : KiListDeviceInterfaces(kClass)[0]; }

  DeviceStack stack{1};
  UNICODE_STRING link{};
  std::vector<DeviceBroadcast> seen;

 private:
  // Zero until SetUp stores the real subscription.
  DeviceBroadcastSubscription subscription_ = 0;
};

TEST_F(DeviceBroadcastTest, OnlyChangesOfAnInterfacesStateAreBroadcast) {
  // Only the two real state changes are broadcast: enabling and disabling a second time send
  // nothing. Each broadcast carries the same link text the class listing shows.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE_B), STATUS_SUCCESS);
  const std::string enabledLink = linkText();
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE_B), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, 0), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, 0), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, DeviceBroadcastKind::InterfaceArrival);
  EXPECT_EQ(seen[0].interfaceClass, kClass);
  EXPECT_EQ(seen[0].symbolicLink, enabledLink);
  EXPECT_EQ(seen[1].kind, DeviceBroadcastKind::InterfaceRemoval);
  EXPECT_EQ(seen[1].symbolicLink, enabledLink);
}

TEST_F(DeviceBroadcastTest, ADevicesInterfacesGoingAwayAreBroadcastOnlyIfEnabled) {
  // An interface that was never enabled leaves without any broadcast, whether it is disabled or
  // removed.
  KiDisableDeviceInterfaces(stack.device(0));
  KiRemoveDeviceInterfaces(stack.device(0));
  EXPECT_TRUE(seen.empty()) << "never enabled";

  // Removal drops the registration, so the link is freed and the interface is registered again
  // before being enabled.
  RtlFreeUnicodeString(&link);
  ASSERT_EQ(IoRegisterDeviceInterface(stack.device(0), &kClass, nullptr, &link), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE_B), STATUS_SUCCESS);
  KiDisableDeviceInterfaces(stack.device(0));
  EXPECT_TRUE(KiListDeviceInterfaces(kClass).empty());
  // Expected broadcasts: arrival, removal on disable, arrival on re-enable, then removal when the
  // device's interfaces are removed while enabled.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE_B), STATUS_SUCCESS) << "disabled, not forgotten";
  KiRemoveDeviceInterfaces(stack.device(0));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].kind, DeviceBroadcastKind::InterfaceRemoval);
  EXPECT_EQ(seen[3].kind, DeviceBroadcastKind::InterfaceRemoval);
}

TEST_F(DeviceBroadcastTest, AListenerMayUnsubscribeItselfOrAnotherWhileCalled) {
  std::vector<std::string> calls;
  DeviceBroadcastSubscription second = 0;
  // The first listener runs before the second; while handling the first broadcast it unsubscribes
  // itself and the second, so "first" appears once and "second" never.
  DeviceBroadcastSubscription first = KiSubscribeDeviceBroadcasts([&](const DeviceBroadcast&) {
    calls.push_back("first");
    KiUnsubscribeDeviceBroadcasts(first);
    KiUnsubscribeDeviceBroadcasts(second);
  });
  second = KiSubscribeDeviceBroadcasts([&](const DeviceBroadcast&) { calls.push_back("second"); });
  // The fixture's listener, subscribed earlier, receives both broadcasts.
  KiBroadcastDeviceChange(DeviceBroadcast{DeviceBroadcastKind::Suspend, {}, {}});
  KiBroadcastDeviceChange(DeviceBroadcast{DeviceBroadcastKind::Resume, {}, {}});
  EXPECT_EQ(calls, std::vector<std::string>{"first"}) << "the second was unsubscribed before its turn";
  ASSERT_EQ(seen.size(), 2u) << "the fixture's listener stays";
  EXPECT_EQ(seen[1].kind, DeviceBroadcastKind::Resume);
}

}  // namespace
