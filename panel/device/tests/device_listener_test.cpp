/*
 * Drives the device listener on the test thread against the in-process USB driver and records each
 * report, together with the number of devices the list held at that moment. Plugging is simulated
 * by creating the driver once and later re-enabling its saved interface link. Unplugging disables
 * the interfaces behind the first link found. The tests check the order of the Init, Attached,
 * resume and Detached reports, that a resume makes no driver requests, and that unrelated
 * broadcasts leave both the receiver and the open handles alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <memory>
#include <string>
#include <vector>

#include "devaccess/tests/driver_devices.h"
#include "panel/device/device_listener.h"
#include "panel/device/panel_device.h"
#include "panel/testing/juce_test_environment.h"
#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/object.h"
#include "platform/win32/device_notifications.h"
#include "platform/win32/messages.h"

namespace {

struct Report {
  ZEL_CallbackEvent event;
  int32_t devicesAtReport;  // -1: no list
  bool operator==(const Report&) const = default;
};

// Lets gtest print a mismatched Report as {event, count}.
void PrintTo(const Report& r, std::ostream* out) { *out << "{" << r.event << ", " << r.devicesAtReport << "}"; }

class RecordingReceiver : public DeviceEventReceiver {
 public:
  void deviceCallback(DeviceList* list, ZEL_CallbackEvent event) override {
    // A null list is recorded as -1, so a report made without a list can be told apart from one
    // made with an empty list.
    reports.push_back({event, list != nullptr ? list->count() : -1});
  }
  std::vector<Report> reports;
};

// The listener on the test's thread, which runs JUCE's message loop; the real USB driver behind
// an interface that the test enables and disables as plugging and unplugging do.
class DeviceListenerTest : public InProcessWin32Test {
 protected:
  void TearDown() override {
    // Releasing also stops the listener, which the next line checks, before the driver is
    // destroyed.
    PanelDevice::releaseDevice();
    EXPECT_EQ(deviceListenerWindow(), nullptr);
    usb.reset();
    InProcessWin32Test::TearDown();
  }

  void plugIn() {
    // The first plug creates the driver. Later plugs re-enable the link that unplug saved, so a
    // replug needs an unplug before it.
    if (!usb) {
      usb = std::make_unique<UsbAudioDevice>("USB", log);
      return;
    }
    UNICODE_STRING name{};
    // Each byte of the link becomes one UTF-16 unit, and Length counts bytes: a 40-character link
    // gives 80.
    std::u16string wide(link.begin(), link.end());
    name.Buffer = wide.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(char16_t));
    ASSERT_EQ(IoSetDeviceInterfaceState(&name, 1), STATUS_SUCCESS);
  }
  void unplug() {
    // Saves the first USB audio interface link for the next plugIn, then disables every interface
    // of its physical device object; the reference taken by the lookup is dropped afterwards.
    link = KiListDeviceInterfaces(GUID_PELLOX_USBAUDIO_INTERFACE).at(0);
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string reference;
    ASSERT_EQ(KiLookupDeviceInterface(link, &pdo, &reference), STATUS_SUCCESS);
    KiDisableDeviceInterfaces(pdo);
    ObDereferenceObject(pdo);
  }
  // Runs the message loop until `count` reports came.
  const std::vector<Report>& reportsAfterWaitingFor(size_t count) {
    // Returns once at least `count` reports exist, so `.back()` is the newest one.
    runMessagesUntil([&] { return receiver.reports.size() >= count; });
    return receiver.reports;
  }

  RequestLog log;
  std::unique_ptr<UsbAudioDevice> usb;
  std::string link;
  RecordingReceiver receiver;
};

TEST_F(DeviceListenerTest, ArrivalRemovalAndResumeReachTheReceiverInOrder) {
  startDeviceListener(receiver);
  ASSERT_NE(deviceListenerWindow(), nullptr);
  // With no device, the first scan reports Init against an empty list, and that list is then
  // dropped.
  EXPECT_EQ(receiver.reports, (std::vector<Report>{{ZEL_CallbackEvent_Init, 0}}));
  EXPECT_EQ(PanelDevice::deviceList, nullptr) << "no list remains without a device";

  plugIn();
  ASSERT_EQ(reportsAfterWaitingFor(2).back(), (Report{ZEL_CallbackEvent_DeviceAttached, 1}));

  // Clearing the log makes any driver request during the resume show up in the check below.
  log.clear();
  KiBroadcastDeviceChange(DeviceBroadcast{DeviceBroadcastKind::Resume, {}, {}});
  ASSERT_EQ(reportsAfterWaitingFor(3).back(), (Report{ZEL_CallbackEventkIOMessageSystemHasPoweredOn, 1}));
  EXPECT_EQ(PanelDevice::deviceList->count(), 1);
  EXPECT_TRUE(log.empty()) << "a resume neither rescans nor closes";

  unplug();
  // Detached arrives while the one handle is still counted; the count drops to zero only after the
  // report.
  ASSERT_EQ(reportsAfterWaitingFor(4).back(), (Report{ZEL_CallbackEvent_DeviceDetached, 1}))
      << "reported while the handles are still open";
  ASSERT_NE(PanelDevice::deviceList, nullptr);
  EXPECT_EQ(PanelDevice::deviceList->count(), 0) << "then every handle is closed";

  plugIn();
  ASSERT_EQ(reportsAfterWaitingFor(5).back(), (Report{ZEL_CallbackEvent_DeviceAttached, 1}));
  // Five reports in all, so no broadcast produced a duplicate report.
  EXPECT_EQ(receiver.reports.size(), 5u);
}

TEST_F(DeviceListenerTest, StartingWithADeviceReportsItAttached) {
  plugIn();
  startDeviceListener(receiver);
  // A device present at start gives a single Attached report instead of Init.
  EXPECT_EQ(receiver.reports, (std::vector<Report>{{ZEL_CallbackEvent_DeviceAttached, 1}}));
  EXPECT_EQ(PanelDevice::getSampleRate(), 48000.0) << "the device found is the current one";
}

TEST_F(DeviceListenerTest, OtherBroadcastsReportNothing) {
  plugIn();
  startDeviceListener(receiver);
  receiver.reports.clear();
  // mkstemp replaces the X's with a unique name and creates the file; the listener's debugger
  // output is redirected there through PELLOX_DEBUG_OUTPUT.
  char debugOutput[] = "/tmp/pellox-listener-debug-XXXXXX";
  const int file = mkstemp(debugOutput);
  ASSERT_GE(file, 0);
  close(file);
  setenv("PELLOX_DEBUG_OUTPUT", debugOutput, 1);
  HWND window = deviceListenerWindow();

  // A volume broadcast, a broadcast with no header and another interface's removal are each
  // answered with 0 and ignored.
  DEV_BROADCAST_HDR volume{sizeof volume, DBT_DEVTYP_VOLUME, 0};
  EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume)), 0);
  EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), 0);
  DEV_BROADCAST_DEVICEINTERFACE_A other{sizeof other, DBT_DEVTYP_DEVICEINTERFACE, 0, GUID_PELLOX_ADAPTER_INTERFACE, {}};
  EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&other)), 0);

  DEV_BROADCAST_DEVICEINTERFACE_A ours{sizeof ours, DBT_DEVTYP_DEVICEINTERFACE, 0, GUID_PELLOX_USBAUDIO_INTERFACE, {}};
  // Remove-pending for the USB interface and a suspend both reach the listener but produce no
  // report; only the remove-pending writes a debug line.
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, reinterpret_cast<LPARAM>(&ours));
  SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_TRUE(receiver.reports.empty());
  unsetenv("PELLOX_DEBUG_OUTPUT");
  std::ostringstream written;
  written << std::ifstream(debugOutput).rdbuf();
  unlink(debugOutput);
  EXPECT_EQ(written.str(), "DBT_DEVICEREMOVEPENDING\n") << "the debugger output has its line, and only it";
  EXPECT_EQ(PanelDevice::deviceList->count(), 1) << "nothing was closed";
}

}  // namespace
