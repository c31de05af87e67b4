// Standard requests: descriptors as a host reads them, configuration and alternate settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/device/tests/device_requests.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/usbd_config.h"

using namespace device_requests;

namespace {

// Reads a string descriptor as UTF-16 text, or returns a marker when the device stalls.
std::u16string readString(VirtualUsbAudioDevice& device, uint8_t index) {
  // As the driver reads strings: the first 4 bytes, then bLength.
  Reply head = getDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, 4);
  if (head.status != USBD_STATUS_SUCCESS) return u"<stall>";
  // Byte 0 of the head is bLength, the length of the whole descriptor, used for the second read.
  Reply whole = getDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, head.data[0]);
  std::u16string text;
  // Skips the 2-byte header and joins little-endian byte pairs into code units.
  for (size_t i = 2; i + 1 < whole.data.size(); i += 2) text += static_cast<char16_t>(whole.data[i] | whole.data[i + 1] << 8);
  return text;
}

}  // namespace

TEST(DeviceDescriptors, AreCutToTheRequestedLengthAsARealDeviceDoes) {
  VirtualUsbAudioDevice device;
  Reply full = getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 64);
  ASSERT_EQ(full.status, USBD_STATUS_SUCCESS);
  // A 64-byte request gets only the 18 bytes of the device descriptor.
  ASSERT_EQ(full.data.size(), 18u);
  EXPECT_EQ(full.data[1], USB_DEVICE_DESCRIPTOR_TYPE);
  // Bytes 8 and 9 hold idVendor, little-endian; bytes 14 and 15 are the manufacturer and product
  // string indexes.
  EXPECT_EQ(full.data[8] | full.data[9] << 8, kVirtualDeviceVendorId);
  EXPECT_EQ(full.data[14], kManufacturerStringIndex);
  EXPECT_EQ(full.data[15], kProductStringIndex);
  // A host's first 8-byte read gets exactly the start of the full descriptor.
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 8).data, std::vector<uint8_t>(full.data.begin(), full.data.begin() + 8));

  const std::vector<uint8_t>& configuration = device.descriptors().configuration;
  Reply header = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
  ASSERT_EQ(header.data.size(), 9u);
  // wTotalLength lies in bytes 2 and 3 of the configuration header.
  const size_t total = header.data[2] | header.data[3] << 8;
  EXPECT_EQ(total, configuration.size());
  EXPECT_EQ(getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, static_cast<uint16_t>(total)).data, configuration);
  // A longer request still returns only wTotalLength bytes.
  EXPECT_EQ(getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096).data.size(), total);

  // The device has only configuration 0 and answers no device qualifier request.
  EXPECT_EQ(getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10).status, USBD_STATUS_STALL_PID);
}

TEST(DeviceDescriptors, StringsAndTheLanguageTable) {
  VirtualUsbAudioDevice device;
  // String 0 is the language table: one language ID, 0x0409, little-endian.
  EXPECT_EQ(getDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 0, 255).data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_EQ(readString(device, kManufacturerStringIndex), u"Pellox");
  EXPECT_EQ(readString(device, kProductStringIndex), u"Pellox USB Audio 2x2");
  // Only indexes 1 and 2 hold strings; index 3 stalls.
  EXPECT_EQ(readString(device, 3), u"<stall>");
}

// The device's own set parses with the USB stand-in and has the layout the driver relies on.
TEST(DeviceDescriptors, ConfigurationHasTheLayoutTheDriverRelies) {
  VirtualUsbAudioDevice device;
  std::vector<uint8_t> bytes = device.descriptors().configuration;
  ASSERT_EQ(validateConfigurationDescriptor(bytes.data(), bytes.size()), STATUS_SUCCESS);
  auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
  EXPECT_EQ(config->bNumInterfaces, 4);
  ASSERT_NE(USBD_ParseConfigurationDescriptorEx(config, config, kControlInterface, 0, USB_DEVICE_CLASS_AUDIO,
                                                USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1),
            nullptr);

  struct Expected {
    uint8_t interfaceNumber, alternate, endpoint;
    uint16_t maxPacket;
  };
  // Each streaming alternate must have one isochronous pipe with the given address and maximum
  // packet size, polled every frame.
  for (Expected e : {Expected{2, 1, 0x82, 388}, Expected{2, 2, 0x82, 294}, Expected{3, 2, 0x03, 582}}) {
    // Room for interface information with one pipe, aligned for the structure it is read as.
    alignas(USBD_INTERFACE_INFORMATION) uint8_t storage[GET_USBD_INTERFACE_SIZE(1)] = {};
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(storage);
    info->Length = sizeof storage;
    info->InterfaceNumber = e.interfaceNumber;
    info->AlternateSetting = e.alternate;
    ASSERT_EQ(fillInterfaceInformation(config, info), STATUS_SUCCESS) << int(e.interfaceNumber) << "/" << int(e.alternate);
    EXPECT_EQ(info->NumberOfPipes, 1u);
    EXPECT_EQ(info->Pipes[0].EndpointAddress, e.endpoint);
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, e.maxPacket);
    EXPECT_EQ(info->Pipes[0].Interval, 1);
  }
  // The playback interface has no alternate 1, matching the stall for 3/1 below.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, kPlaybackInterface, 1, -1, -1, -1), nullptr);
}

// The fuzz corpus carries the device's set; it must stay the set the device serves.
TEST(DeviceDescriptors, CorpusCopiesAreCurrent) {
  auto read = [](const char* name) {
    std::ifstream in(std::filesystem::path(PELLOX_USB_CORPUS_DIR) / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  // The corpus files must match byte for byte the sets built now, the second with 32 extra
  // interface endpoints.
  EXPECT_EQ(read("uac1-virtual-device.bin"), buildDescriptorSet().configuration);
  EXPECT_EQ(read("uac1-many-endpoints.bin"), buildDescriptorSet({.extraInterfaceEndpoints = 32}).configuration);
}

TEST(DeviceConfiguration, KeepsTheAlternateSettingOfEachInterface) {
  VirtualUsbAudioDevice device;
  EXPECT_EQ(setInterface(device, kCaptureInterface, 1), USBD_STATUS_STALL_PID);  // not configured yet
  ASSERT_EQ(configure(device), USBD_STATUS_SUCCESS);
  EXPECT_TRUE(device.configured());

  struct Case {
    uint8_t interfaceNumber, alternate;
    bool valid;
  };
  // Valid pairs are those the set declares; interface 4 and above do not exist, and neither do
  // 3/1, 2/3 or 1/1.
  const Case cases[] = {{2, 1, true}, {2, 2, true}, {3, 2, true}, {2, 0, true}, {0, 0, true}, {1, 0, true},
                        {3, 1, false}, {2, 3, false}, {1, 1, false}, {4, 0, false}, {200, 0, false}};
  for (const Case& c : cases) {
    // A refused request must leave the alternate it found.
    const UCHAR before = device.alternateSetting(c.interfaceNumber);
    EXPECT_EQ(setInterface(device, c.interfaceNumber, c.alternate), c.valid ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID)
        << int(c.interfaceNumber) << "/" << int(c.alternate);
    EXPECT_EQ(device.alternateSetting(c.interfaceNumber), c.valid ? c.alternate : before);
  }
  setInterface(device, kPlaybackInterface, 2);
  // GET_INTERFACE reads back the alternate just selected.
  EXPECT_EQ(get(device, 0x81, USB_REQUEST_GET_INTERFACE, 0, kPlaybackInterface, 1).data, std::vector<uint8_t>{2});

  // Selecting the configuration again (and unconfiguring) returns every interface to alternate 0.
  ASSERT_EQ(configure(device), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.alternateSetting(kPlaybackInterface), 0);
  // SET_CONFIGURATION with value 0 unconfigures the device; value 2 names no configuration and
  // stalls.
  ASSERT_EQ(set(device, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(device.configured());
  EXPECT_EQ(set(device, 0x00, USB_REQUEST_SET_CONFIGURATION, 2, 0), USBD_STATUS_STALL_PID);
}
