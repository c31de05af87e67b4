// A device plugged with another configuration set answers as a device built for that set: what
// the set lacks stalls, what it has works, and its data follows the set's formats.

#include <gtest/gtest.h>

#include <functional>

#include "machine/device/tests/descriptor_edits.h"
#include "machine/device/tests/device_requests.h"
#include "platform/usb/usb_audio.h"

using namespace device_requests;
using descriptor_edits::Bytes;
using descriptor_edits::find;

namespace {

// Copies the configuration of the device's own set into a local vector, lets the case edit those
// bytes in place, and builds a device around a full set made from the edited copy, so every call
// starts from the unedited set.
VirtualUsbAudioDevice deviceWith(const std::function<void(Bytes&)>& alter) {
  Bytes configuration = buildDescriptorSet().configuration;
  alter(configuration);
  return VirtualUsbAudioDevice(descriptorSetAround(configuration));
}

}  // namespace

// Each case pairs an edit with a request and the status our own set gives that request; the
// altered device must answer differently, so an edit that the device silently ignored would fail
// the case.
TEST(AlteredSetRequests, WhatTheSetLacksStalls) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> alter;
    std::function<USBD_STATUS(VirtualUsbAudioDevice&)> request;
    USBD_STATUS ours;  // the same request to our own set
  };
  // Offsets count from the start of the found descriptor; byte 3 of a unit descriptor is its ID,
  // so unit 14 renamed to 15 leaves no unit 14 to take the volume request.
  const Case cases[] = {
      {.name = "feature unit 14 renumbered",
       .alter = [](Bytes& s) { s[find(s, 1, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_FEATURE_UNIT, 14) + 3] = 15; },
       .request = [](VirtualUsbAudioDevice& d) { return setVolume(d, 14, 1, 0); },
       .ours = USBD_STATUS_SUCCESS},
      {.name = "no mute on unit 16",
       .alter = [](Bytes& s) { s[find(s, 1, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_FEATURE_UNIT, 16) + 6] = 0; },
       .request = [](VirtualUsbAudioDevice& d) { return setMute(d, 16, true); },
       .ours = USBD_STATUS_SUCCESS},
      {.name = "no rate control on the capture endpoint",
       .alter =
           [](Bytes& s) {
             // Both capture alternates are cleared, since the rate request goes to endpoint 0x82
             // and would still find rate control in whichever alternate kept it.
             s[find(s, 2, 1, USB_AUDIO_CS_ENDPOINT) + 3] = 0;
             s[find(s, 2, 2, USB_AUDIO_CS_ENDPOINT) + 3] = 0;
           },
       .request = [](VirtualUsbAudioDevice& d) { return setRate(d, 0x82, 48000); },
       .ours = USBD_STATUS_SUCCESS},
      {.name = "playback rates without 96000",
       .alter = [](Bytes& s) { s[find(s, 3, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE) + 7] = 2; },
       .request = [](VirtualUsbAudioDevice& d) { return setRate(d, 0x03, 96000); },
       .ours = USBD_STATUS_SUCCESS},
      {.name = "capture alternate 2 removed",
       .alter = [](Bytes& s) { s[find(s, 2, 2, USB_INTERFACE_DESCRIPTOR_TYPE) + 3] = 1; },
       .request = [](VirtualUsbAudioDevice& d) { return setInterface(d, 2, 2); },
       .ours = USBD_STATUS_SUCCESS},
      {.name = "an interface 5 added",
       .alter = [](Bytes& s) { s[find(s, 0, 0, USB_INTERFACE_DESCRIPTOR_TYPE) + 2] = 5; },
       .request = [](VirtualUsbAudioDevice& d) { return setInterface(d, 5, 0); },
       .ours = USBD_STATUS_STALL_PID},
  };
  // Fresh devices per case, so state left by one request or edit cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualUsbAudioDevice ours;
    VirtualUsbAudioDevice altered = deviceWith(c.alter);
    // Both must configure, so a differing answer comes from the request itself and not from a set
    // the device refused.
    ASSERT_EQ(configure(ours), USBD_STATUS_SUCCESS);
    ASSERT_EQ(configure(altered), USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.request(ours), c.ours);
    // Not-equal covers both directions: the altered set stalls where ours succeeds, and succeeds
    // for interface 5, where ours stalls.
    EXPECT_NE(c.request(altered), c.ours);
  }
}

// A mono 16-bit capture format at 0x81: one subframe per frame, the left channel, on the set's
// own endpoint.
TEST(AlteredSetRequests, DataFollowsTheSetsFormat) {
  VirtualUsbAudioDevice device = deviceWith([](Bytes& s) {
    // Byte 4 of the format type descriptor is its channel count, set to 1 here, and byte 2 of the
    // endpoint descriptor is its address, moved from 0x82 to 0x81.
    const size_t format = find(s, 2, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
    s[format + 4] = 1;
    s[find(s, 2, 1, USB_ENDPOINT_DESCRIPTOR_TYPE) + 2] = 0x81;
  });
  device.setSource(std::make_shared<ToneSource>(1000.0, -6.0));
  ASSERT_EQ(configure(device), USBD_STATUS_SUCCESS);
  ASSERT_EQ(setInterface(device, 2, 1), USBD_STATUS_SUCCESS);
  // The rate is kept only for endpoints the set declares, so 0x82 now reports 0.
  EXPECT_EQ(device.sampleRate(0x81), 48000u);
  EXPECT_EQ(device.sampleRate(0x82), 0u);
  uint8_t packet[400] = {};
  EXPECT_EQ(device.isoIn(0x82, packet, sizeof packet).status, USBD_STATUS_DEV_NOT_RESPONDING);
  const UsbTransferResult result = device.isoIn(0x81, packet, sizeof packet);
  EXPECT_EQ(result.status, USBD_STATUS_SUCCESS);
  // One millisecond at 48000 is 48 frames, each a single 2-byte subframe: 96 bytes.
  EXPECT_EQ(result.length, 48u * 2);
}
