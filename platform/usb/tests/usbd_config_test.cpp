/*
 * Covers the configuration-descriptor helpers in the order a driver uses them.
 * USBD_ParseConfigurationDescriptorEx finds interface descriptors by number, alternate setting and
 * class, starting from a given position. collectDefaultInterfaces builds a null-terminated list of
 * each interface's alternate 0. USBD_CreateConfigurationRequestEx allocates a select-configuration
 * URB with one interface block per entry and points each entry at its block.
 * fillConfigurationInterfaces and appendPipes then fill and gather the pipes. The UsbdConfig
 * fixture snapshots the pool before each test and expects an empty leak report afterwards.
 */
#include "platform/usb/usbd_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/pool.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/tests/descriptor_builder.h"

using namespace test_descriptors;

namespace {

// Interfaces out of number order, alternate 1 before alternate 0 for interface 1.
Bytes scrambledSet() {
  // Arguments read as interface(number, alternate, endpoint count) and endpoint(address,
  // attributes, max packet, interval); the pipe checks below confirm the endpoint order.
  return configuration(3, {interface(2, 0, 0),
                           interface(0, 0, 1), endpoint(0x81, 0x03, 8, 10),
                           interface(0, 1, 2), endpoint(0x81, 0x03, 16, 4), endpoint(0x02, 0x02, 64, 0),
                           interface(1, 1, 1), endpoint(0x83, 0x01, 196, 1),
                           interface(1, 0, 0)});
}

USB_CONFIGURATION_DESCRIPTOR* asConfig(Bytes& b) { return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(b.data()); }

class UsbdConfig : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(pool_hooks::leakReport(before_), ""); }
  pool_hooks::Snapshot before_ = pool_hooks::snapshot();
};

}  // namespace

TEST(ParseConfigurationDescriptor, MatchesEveryGivenCriterionFromTheStartPosition) {
  Bytes b = scrambledSet();
  USB_CONFIGURATION_DESCRIPTOR* config = asConfig(b);
  auto at = [&](const USB_INTERFACE_DESCRIPTOR* d) { return reinterpret_cast<const uint8_t*>(d) - b.data(); };

  // Offsets count a 9-byte configuration header, 9-byte interface descriptors and 7-byte
  // endpoints: interface 1 alternate 0 is last, at 73, and interface 0 alternate 1 sits at 34.
  EXPECT_EQ(at(USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1)), 9 + 9 + 9 + 7 + 9 + 7 + 7 + 9 + 7);
  EXPECT_EQ(at(USBD_ParseConfigurationDescriptorEx(config, config, 0, 1, -1, -1, -1)), 9 + 9 + 9 + 7);
  // -1 matches anything, so the first hit is simply the first interface in the set, interface 2.
  const USB_INTERFACE_DESCRIPTOR* first = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
  EXPECT_EQ(first->bInterfaceNumber, 2);
  // Starting one descriptor past the first hit skips it, so the search lands on the next
  // interface.
  const USB_INTERFACE_DESCRIPTOR* afterFirst =
      USBD_ParseConfigurationDescriptorEx(config, const_cast<USB_INTERFACE_DESCRIPTOR*>(first) + 1, -1, -1, -1, -1, -1);
  EXPECT_EQ(afterFirst->bInterfaceNumber, 0);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 2, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, 1, -1, -1), nullptr);  // class 0xFF
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, b.data() + b.size(), -1, -1, -1, -1, -1), nullptr);

  // Offset 18 is interface 0 alternate 0, and its byte 4 is the endpoint count. After this change
  // even interface 2, which comes before it, is no longer found, so the parser rejects the whole
  // set rather than stopping at the first match.
  b[18 + 4] = 0;  // a lying endpoint count makes the whole set unusable
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, -1, -1, -1), nullptr);
}

TEST_F(UsbdConfig, BuildsOneBlockPerListedInterfaceSizedForItsPipes) {
  Bytes b = scrambledSet();
  USB_CONFIGURATION_DESCRIPTOR* config = asConfig(b);
  // Three interfaces need four entries, the last being the null terminator checked below.
  USBD_INTERFACE_LIST_ENTRY list[4];
  size_t count = 0;
  ASSERT_EQ(collectDefaultInterfaces(config, list, 4, &count), STATUS_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (size_t i = 0; i < count; ++i) {
    // The list comes out in interface-number order even though the descriptors are scrambled.
    EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, i);
    EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0);
  }
  EXPECT_EQ(list[3].InterfaceDescriptor, nullptr);

  URB* urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // Alternate 0 has one endpoint for interface 0 and none for interfaces 1 and 2, giving one
  // one-pipe block and two empty blocks after the header.
  EXPECT_EQ(urb->UrbHeader.Length, UNCONFIGURE_REQUEST_SIZE + GET_USBD_INTERFACE_SIZE(1) + 2 * GET_USBD_INTERFACE_SIZE(0));
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
  EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  // Blocks lie back to back, so the second starts one one-pipe block after the first.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface), reinterpret_cast<uint8_t*>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(1));
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 1u);
  EXPECT_EQ(list[0].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  EXPECT_EQ(list[2].Interface->InterfaceNumber, 2);

  // The bus driver's side fills the blocks from the descriptors.
  ASSERT_EQ(fillConfigurationInterfaces(urb), STATUS_SUCCESS);
  // These values come straight from endpoint(0x81, 0x03, 8, 10).
  const USBD_PIPE_INFORMATION& pipe = list[0].Interface->Pipes[0];
  EXPECT_EQ(pipe.EndpointAddress, 0x81);
  EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(pipe.MaximumPacketSize, 8);
  EXPECT_EQ(pipe.Interval, 10);
  EXPECT_EQ(list[0].Interface->Class, 0xFF);
  // The URB must be freed with this tag, or the fixture's leak report fails.
  ExFreePoolWithTag(urb, USBD_POOL_TAG);
}

TEST_F(UsbdConfig, RefusesListsItCannotBuildFrom) {
  Bytes b = scrambledSet();
  USB_CONFIGURATION_DESCRIPTOR* config = asConfig(b);
  Bytes elsewhere = interface(0, 0, 0);
  // This descriptor lies outside the configuration buffer, so the request is refused.
  USBD_INTERFACE_LIST_ENTRY foreign[] = {{reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(elsewhere.data()), nullptr}, {}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, foreign), nullptr);
  USBD_INTERFACE_LIST_ENTRY empty[] = {{}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, empty), nullptr);

  USBD_INTERFACE_LIST_ENTRY list[4];
  size_t count = 0;
  ASSERT_EQ(collectDefaultInterfaces(config, list, 4, &count), STATUS_SUCCESS);
  // With allocations under this tag made to fail, the request returns null. Clearing the failures
  // before TearDown keeps them from affecting other tests.
  pool_hooks::failTag(USBD_POOL_TAG);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
  pool_hooks::clearFailures();
}

TEST(CollectDefaultInterfaces, FailsWithoutEnoughInterfacesOrRoom) {
  USBD_INTERFACE_LIST_ENTRY list[8];
  size_t count = 0;
  Bytes none = configuration(0, {interface(0, 0, 0)});
  EXPECT_EQ(collectDefaultInterfaces(asConfig(none), list, 8, &count), STATUS_INSUFFICIENT_RESOURCES);
  // Claims three interfaces; interface 1 exists only as alternate 1.
  Bytes missing = configuration(3, {interface(0, 0, 0), interface(1, 1, 0), interface(2, 0, 0)});
  EXPECT_EQ(collectDefaultInterfaces(asConfig(missing), list, 8, &count), STATUS_INSUFFICIENT_RESOURCES);
  Bytes absurd = configuration(255, {interface(0, 0, 0)});
  EXPECT_EQ(collectDefaultInterfaces(asConfig(absurd), list, 8, &count), STATUS_INSUFFICIENT_RESOURCES);
  // Interfaces 0 and 7 plus the null terminator need three slots, so a capacity of 2 is refused.
  Bytes two = configuration(2, {interface(0, 0, 0), interface(7, 0, 0)});
  EXPECT_EQ(collectDefaultInterfaces(asConfig(two), list, 2, &count), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(collectDefaultInterfaces(asConfig(two), list, 3, &count), STATUS_SUCCESS);
  EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 7);  // numbers may have gaps
  Bytes broken = two;
  // Byte 9 is the first interface descriptor's length; at zero the set is malformed and count is
  // reset to 0.
  broken[9] = 0;
  EXPECT_EQ(collectDefaultInterfaces(asConfig(broken), list, 8, &count), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(count, 0u);
}

TEST(AppendPipes, KeepsTheFirstPipesUpToCapacityAndStaysInsideTheBlock) {
  alignas(USBD_INTERFACE_INFORMATION) uint8_t storage[GET_USBD_INTERFACE_SIZE(4)] = {};
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(storage);
  info->Length = GET_USBD_INTERFACE_SIZE(4);
  info->NumberOfPipes = 4;
  const USBD_PIPE_INFORMATION* pipes[6] = {};
  // Capacity 6 takes all 4 pipes. The second call has room for only 2 more and takes the block's
  // first two, so pipes[5] is Pipes[1].
  size_t count = appendPipes(info, pipes, 0, 6);
  EXPECT_EQ(count, 4u);
  count = appendPipes(info, pipes, count, 6);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(pipes[5], &info->Pipes[1]);

  // The pipes read are bounded by Length, not by NumberOfPipes: Length covering 4 pipes still
  // gives 4, and a Length of 3, shorter than the header, gives none.
  info->NumberOfPipes = 1000;  // a count its Length does not cover
  EXPECT_EQ(appendPipes(info, pipes, 0, 6), 4u);
  info->Length = 3;
  EXPECT_EQ(appendPipes(info, pipes, 0, 6), 0u);
}
