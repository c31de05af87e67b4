// The driver's USB requests against the virtual device through the bus driver, on virtual time,
// asserted as the device saw them.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "driver/state/usb_class_requests.h"
#include "driver/usb/pool_tags.h"
#include "driver/usb/tests/usb_control_fixture.h"
#include "machine/device/virtual_usb_audio_device.h"
#include "platform/usb/descriptor_walker.h"

namespace {

class UsbControlOnDevice : public UsbControlTest {
 protected:
  using UsbControlTest::UsbControlTest;
};

}  // namespace

// A successful start, checked against the exact sequence of requests the device saw.
TEST_F(UsbControlOnDevice, ReadDescriptorsReadsEachWholeAndSelectsTheConfiguration) {
  ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);

  const DescriptorSet& set = device().descriptors();
  // Each descriptor comes from two reads: its header, then the whole thing (9 bytes then the full
  // set for the configuration, 4 bytes then the full string for each string). The strings are 1
  // and 2, the manufacturer and product read in that order. The last request is SET_CONFIGURATION
  // with value 1.
  EXPECT_EQ(requests(), (Requests{Read(1, 0, 18), Read(2, 0, 9), Read(2, 0, set.configuration.size()), Read(3, 1, 4),
                                  Read(3, 1, set.strings[1].size()), Read(3, 2, 4), Read(3, 2, set.strings[2].size()),
                                  "00 09 0001 0000 0"}));
  const UsbDescriptorState& d = control->descriptors();
  EXPECT_EQ(d.device.idVendor, kVirtualDeviceVendorId);
  ASSERT_NE(d.configuration, nullptr);
  // The stored set must match the device's bytes exactly, so nothing was trimmed or reordered.
  EXPECT_EQ(0, std::memcmp(d.configuration, set.configuration.data(), set.configuration.size()));
  EXPECT_NE(d.configurationHandle, nullptr);
  ASSERT_EQ(d.interfaceCount, 4u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(d.interfaces[i]->InterfaceNumber, i);
  EXPECT_EQ(d.pipeCount, 0u) << "every interface at alternate 0, which has no endpoints";
  EXPECT_TRUE(device().configured());
}

// One start scenario. `fault` arms the device before ReadDescriptors runs, and `options` shapes
// its descriptor set.
struct StartFailureCase {
  const char* what;
  DescriptorSetOptions options;
  std::function<void(VirtualUsbAudioDevice&)> fault;
  NTSTATUS status;
  Requests requests;  // all the device saw, or the first of them when the start succeeds
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.what; }

class StartFailures : public UsbControlOnDevice, public ::testing::WithParamInterface<StartFailureCase> {
 protected:
  // The options are read in the constructor because SetUp builds the bus from them before the test
  // body runs.
  StartFailures() : UsbControlOnDevice(GetParam().options) {}
};

TEST_P(StartFailures, StopAtTheReadThatFailed) {
  const StartFailureCase& c = GetParam();
  if (c.fault) c.fault(device());
  EXPECT_EQ(control->ReadDescriptors(), c.status) << c.what;
  Requests seen = requests();
  // On success the device also sees the string reads and SET_CONFIGURATION, so only the listed
  // prefix is compared. For "short twice", that prefix is three device reads and the first
  // configuration read.
  if (NT_SUCCESS(c.status)) seen.resize(std::min(seen.size(), c.requests.size()));
  EXPECT_EQ(seen, c.requests) << c.what;
  EXPECT_EQ(device().configured(), NT_SUCCESS(c.status)) << c.what;
}

// Either a wTotalLength of 5 is below the 9-byte header, so the whole set is never requested, or
// 12 bytes are read whole but fail validation. The retry cases show GetDescriptor accepting a
// third attempt and giving up after a third miss.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    ::testing::Values(
        StartFailureCase{"wTotalLength 5", {.claimedTotalLength = 5}, nullptr, STATUS_DEVICE_DATA_ERROR,
                         {Read(1, 0, 18), Read(2, 0, 9)}},
        StartFailureCase{"configuration cut inside its first interface", {.claimedTotalLength = 12}, nullptr,
                         STATUS_DEVICE_DATA_ERROR, {Read(1, 0, 18), Read(2, 0, 9), Read(2, 0, 12)}},
        StartFailureCase{"short twice, whole the third time", {}, [](auto& d) { d.shortenDescriptorReads(2); },
                         STATUS_SUCCESS, {Read(1, 0, 18), Read(1, 0, 18), Read(1, 0, 18), Read(2, 0, 9)}},
        StartFailureCase{"short three times", {}, [](auto& d) { d.shortenDescriptorReads(3); }, STATUS_DEVICE_DATA_ERROR,
                         {Read(1, 0, 18), Read(1, 0, 18), Read(1, 0, 18)}},
        StartFailureCase{"refused three times", {}, [](auto& d) { d.failDescriptorReads(3); }, STATUS_DEVICE_DATA_ERROR,
                         {Read(1, 0, 18), Read(1, 0, 18), Read(1, 0, 18)}}));

// The interface-pointer array uses this tag, so SelectConfiguration fails before submitting. No
// SET_CONFIGURATION is sent and no tagged block may survive.
TEST_F(UsbControlOnDevice, AFailedAllocationFailsTheStartAndKeepsNothing) {
  pool_hooks::failTag(kUsbInterfaceTag);
  EXPECT_EQ(control->ReadDescriptors(), STATUS_INSUFFICIENT_RESOURCES);
  pool_hooks::clearFailures();
  EXPECT_FALSE(device().configured());
  expectNoBlocksTagged(kUsbInterfaceTag);
}

TEST_F(UsbControlOnDevice, UnitRequestsReachTheFeatureUnitsThroughTheControlInterface) {
  ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);
  device().clearControlLog();
  EXPECT_EQ(control->SendUnitVolume(kInputFeatureUnit, 2, 0xF600), STATUS_SUCCESS);
  EXPECT_EQ(control->SendUnitMute(kOutputFeatureUnit, 1), STATUS_SUCCESS);
  // In the class SET_CUR requests, wValue carries the control selector and channel, and wIndex
  // carries the unit and interface 1. The data is little-endian, so 0xF600 is sent as 00 F6.
  EXPECT_EQ(requests(), (Requests{"21 01 0202 0E01 2 : 00 F6", "21 01 0100 1001 1 : 01"}));
  // 0xF600 read as signed 1/256 dB units is -2560, which is -10 dB. Channel 1 stays untouched.
  EXPECT_EQ(device().volume(kInputUnit, 2), -10 * 256) << "-10 dB";
  EXPECT_EQ(device().volume(kInputUnit, 1), 0);
  EXPECT_TRUE(device().mute(kOutputUnit));

  // The refused request leaves the device muted and reports STATUS_DEVICE_DATA_ERROR.
  device().failClassRequests(1);
  EXPECT_EQ(control->SendUnitMute(kOutputFeatureUnit, 0), STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(device().mute(kOutputUnit));
}

class ManyEndpoints : public UsbControlOnDevice {
 protected:
  // An extra interface with 40 endpoints at its default alternate, so the pipes outnumber the
  // list's capacity.
  ManyEndpoints() : UsbControlOnDevice({.extraInterfaceEndpoints = 40}) {}
};

TEST_F(ManyEndpoints, KeepTheFirstThirtyPipesInInterfaceOrder) {
  ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);
  const std::vector<uint8_t>& set = device().descriptors().configuration;
  std::vector<UCHAR> extraEndpoints;
  UsbDescriptorWalker walker(set.data(), set.size());
  bool inExtra = false;
  // Collects the extra interface's endpoint addresses in descriptor order, as the reference for
  // the pipe list.
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    if (const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(descriptor))
      inExtra = interface->bInterfaceNumber == kExtraInterface;
    if (const USB_ENDPOINT_DESCRIPTOR* endpoint = asEndpointDescriptor(descriptor); endpoint && inExtra)
      extraEndpoints.push_back(endpoint->bEndpointAddress);
  }
  ASSERT_EQ(extraEndpoints.size(), 40u);

  const UsbDescriptorState& d = control->descriptors();
  ASSERT_EQ(d.interfaceCount, 5u);
  EXPECT_EQ(d.interfaces[4]->NumberOfPipes, 40u) << "the copy keeps every pipe; only the list stops at 30";
  EXPECT_EQ(PipeAddresses(), std::vector<UCHAR>(extraEndpoints.begin(), extraEndpoints.begin() + 30));
  for (ULONG i = 0; i < d.pipeCount; ++i) {
    // Each list entry points into the stored interface copy, not at a separate pipe record.
    EXPECT_EQ(d.pipes[i], &d.interfaces[4]->Pipes[i]);
    EXPECT_NE(d.pipes[i]->PipeHandle, nullptr);
  }

  // The capture interface comes before the extra one in interface order, so its data endpoint
  // takes the first slot. That leaves room for only 29 extra pipes: 1 + 29 = 30.
  ASSERT_EQ(control->SelectInterface(kCaptureStreamingInterface, 2), STATUS_SUCCESS);
  std::vector<UCHAR> expected = {kCaptureDataEndpoint};
  expected.insert(expected.end(), extraEndpoints.begin(), extraEndpoints.begin() + 29);
  EXPECT_EQ(PipeAddresses(), expected);
  EXPECT_EQ(d.pipes[0]->PipeType, UsbdPipeTypeIsochronous);
}

TEST_F(UsbControlOnDevice, ARefusedAlternateLeavesAStubAndThePipeListWithoutItsPipes) {
  // Before ReadDescriptors there is no configuration handle.
  EXPECT_EQ(control->SelectInterface(kCaptureStreamingInterface, 2), STATUS_DEVICE_NOT_CONNECTED);
  StartStreamingInterfaces();
  EXPECT_EQ(PipeAddresses(), (std::vector<UCHAR>{kCaptureDataEndpoint, kPlaybackDataEndpoint}));

  device().failSetInterface(1);
  // The refused alternate leaves a pipe-less stub in the capture slot, so the capture endpoint
  // drops out of the list.
  EXPECT_EQ(control->SelectInterface(kCaptureStreamingInterface, 1), STATUS_UNSUCCESSFUL);
  const USBD_INTERFACE_INFORMATION& stub = *control->descriptors().interfaces[kCaptureStreamingInterface];
  EXPECT_EQ(stub.Length, GET_USBD_INTERFACE_SIZE(0));
  EXPECT_EQ(stub.InterfaceNumber, kCaptureStreamingInterface);
  EXPECT_EQ(stub.AlternateSetting, 1);
  EXPECT_EQ(stub.NumberOfPipes, 0u);
  EXPECT_EQ(PipeAddresses(), std::vector<UCHAR>{kPlaybackDataEndpoint});

  device().clearControlLog();
  // Alternate 7 and interface 9 are not in the set, so the call fails before any URB is built.
  EXPECT_EQ(control->SelectInterface(kCaptureStreamingInterface, 7), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(control->SelectInterface(9, 0), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty()) << "nothing sent for alternates the configuration lacks";
}

TEST_F(UsbControlOnDevice, IdleAlternatesStopAtTheFirstRefusal) {
  StartStreamingInterfaces();
  // Capture is selected first, so its refusal stops the call before playback is touched.
  device().failSetInterface(1);
  EXPECT_EQ(control->SelectIdleAlternates(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device().alternateSetting(kPlaybackStreamingInterface), 2) << "playback untouched after capture failed";

  // The single armed refusal is used up, so the retry goes through and both idle alternates carry
  // no pipes.
  EXPECT_EQ(control->SelectIdleAlternates(), STATUS_SUCCESS);
  EXPECT_EQ(device().alternateSetting(kCaptureStreamingInterface), 0);
  EXPECT_EQ(device().alternateSetting(kPlaybackStreamingInterface), 0);
  EXPECT_EQ(control->descriptors().pipeCount, 0u);
}

TEST_F(UsbControlOnDevice, UnconfigureEndsTheConfigurationButKeepsWhatWasRead) {
  StartStreamingInterfaces();
  EXPECT_EQ(control->ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
  device().clearControlLog();
  // pipes[0] is the capture data pipe, given interface order. The reset reaches the device as
  // CLEAR_FEATURE(ENDPOINT_HALT) to endpoint 0x82.
  EXPECT_EQ(control->ResetPipe(control->descriptors().pipes[0]->PipeHandle), STATUS_SUCCESS);
  EXPECT_EQ(requests(), Requests{"02 01 0000 0082 0"});

  EXPECT_EQ(control->Unconfigure(), STATUS_SUCCESS);
  EXPECT_FALSE(device().configured());
  const UsbDescriptorState& d = control->descriptors();
  EXPECT_EQ(d.configurationHandle, nullptr);
  EXPECT_EQ(d.interfaceCount, 0u);
  EXPECT_EQ(d.pipeCount, 0u);
  // The configuration set survives Unconfigure, but the null handle makes SelectInterface refuse.
  EXPECT_NE(d.configuration, nullptr);
  EXPECT_EQ(control->SelectInterface(kCaptureStreamingInterface, 2), STATUS_DEVICE_NOT_CONNECTED);

  // Only FreeDescriptors releases the configuration block, which the tagged-pool check then
  // confirms.
  control->FreeDescriptors();
  EXPECT_EQ(control->descriptors().configuration, nullptr);
  expectNoBlocksTagged(kUsbDescriptorTag);
}
