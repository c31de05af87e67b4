/*
 * Checks how kernel device broadcasts reach windows as posted WM_DEVICECHANGE and
 * WM_POWERBROADCAST messages. Windows of RecordingClass write each message they get into a
 * Recorder. A registration from RegisterDeviceNotificationA ties a window to one interface class,
 * or to every class with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES. Broadcasts come from an
 * InterfaceDevice being created and destroyed, or directly from KiBroadcastDeviceChange. They are
 * seen only once the owning thread pumps its queue. The tests cover order and content of records,
 * the life of the record behind lParam, silence after unregistering or destroying, delivery on the
 * window's thread, power broadcasts and argument checks.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/kernel/device_broadcast.h"
#include "platform/win32/messages.h"
#include "platform/win32/tests/interface_device.h"
#include "platform/win32/tests/recording_window.h"
#include "platform/win32/win32_errors.h"

namespace {

constexpr GUID kClass = {0x4684029A, 0xFC7A, 0x4889, {0x8B, 0xDC, 0xF9, 0xA1, 0x85, 0x7F, 0xB2, 0x4A}};
constexpr GUID kOtherClass = {0xBCED877D, 0x409B, 0x4DD1, {0x8C, 0xD7, 0x48, 0x2E, 0x82, 0x66, 0x84, 0xAD}};

DEV_BROADCAST_DEVICEINTERFACE_A filterFor(const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  // dbcc_size covers the whole record; the registration test shows that a size of 8 is refused.
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  return filter;
}

// Uses EXPECT rather than ASSERT so a failed registration still lets the test reach its cleanup.
HDEVNOTIFY registerFor(HWND window, const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter = filterFor(interfaceClass);
  HDEVNOTIFY registration = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  EXPECT_NE(registration, nullptr);
  return registration;
}

// The defaults let power broadcasts be sent with no class and no link.
void broadcast(DeviceBroadcastKind kind, const GUID& interfaceClass = {}, const std::string& link = {}) {
  KiBroadcastDeviceChange(DeviceBroadcast{kind, interfaceClass, link});
}

class DeviceNotificationsTest : public InProcessWin32Test {
 protected:
  RecordingClass windowClass;
  Recorder recorder;
};

TEST_F(DeviceNotificationsTest, AWindowHearsArrivalAndRemovalOfItsClassOnly) {
  // HWND_MESSAGE gives a message-only window, which still hears the interface classes it
  // registered for.
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  HDEVNOTIFY registration = registerFor(window, kClass);
  std::string path;
  {
    // Creating the devices broadcasts their arrivals and the end of the block removes them, so
    // arrival and removal are both queued before anything is pumped.
    InterfaceDevice device(kClass);
    InterfaceDevice other(kOtherClass);
    path = device.path();
    EXPECT_TRUE(recorder.of(WM_DEVICECHANGE).empty()) << "posted, not called";
  }
  EXPECT_TRUE(pumpMessages());

  const std::vector<ReceivedMessage> received = recorder.of(WM_DEVICECHANGE);
  // Two messages, not four: the other device's class has no registration.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].wParam, DBT_DEVICEARRIVAL);
  EXPECT_EQ(received[1].wParam, DBT_DEVICEREMOVECOMPLETE);
  for (const ReceivedMessage& message : received) {
    EXPECT_EQ(message.deviceType, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(message.interfaceClass, kClass);
    EXPECT_EQ(message.name, path);
    // 28 bytes is the record's fixed part before dbcc_name, followed by the name and its null, so
    // a 40-character path gives 69.
    EXPECT_EQ(message.size, 28 + path.size() + 1);
  }
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(DeviceNotificationsTest, ABroadcastRecordStaysValidWhileItWaitsAndWhileTheProcedureRuns) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  HDEVNOTIFY registration = registerFor(window, kClass);
  // Two arrivals queue two records, each with its own link.
  broadcast(DeviceBroadcastKind::InterfaceArrival, kClass, "\\\\?\\USB#early");
  broadcast(DeviceBroadcastKind::InterfaceArrival, kClass, "\\\\?\\USB#late");
  MSG first{};
  ASSERT_TRUE(PeekMessageA(&first, nullptr, 0, 0, PM_REMOVE));
  MSG second{};
  // PM_NOREMOVE peeks at the second message while the first is still undispatched, so both records
  // must be valid at the same time.
  ASSERT_TRUE(PeekMessageA(&second, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_STREQ(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(second.lParam)->dbcc_name, "\\\\?\\USB#late");
  // Dispatching the first message must not free the second's record, which is read again when the
  // second is dispatched.
  DispatchMessageA(&first);
  ASSERT_TRUE(PeekMessageA(&second, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageA(&second);
  const std::vector<ReceivedMessage> received = recorder.of(WM_DEVICECHANGE);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, "\\\\?\\USB#early");
  EXPECT_EQ(received[1].name, "\\\\?\\USB#late");
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(DeviceNotificationsTest, NothingArrivesAfterUnregisteringOrDestroyingTheWindow) {
  HWND unregistered = RecordingClass::create(&recorder, HWND_MESSAGE);
  HDEVNOTIFY first = registerFor(unregistered, kClass);
  Recorder destroyedRecorder;
  HWND destroyed = RecordingClass::create(&destroyedRecorder, HWND_MESSAGE);
  HDEVNOTIFY second = registerFor(destroyed, kClass);

  // One window unregisters and the other is destroyed while still registered; a device then comes
  // and goes, and neither window may hear of it.
  EXPECT_TRUE(UnregisterDeviceNotification(first));
  EXPECT_TRUE(DestroyWindow(destroyed));
  { InterfaceDevice device(kClass); }
  MSG message{};
  // Nothing was posted for either window.
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(recorder.of(WM_DEVICECHANGE).empty());
  EXPECT_TRUE(destroyedRecorder.of(WM_DEVICECHANGE).empty());

  // A destroyed window's registration is inert but still unregisters once.
  EXPECT_TRUE(UnregisterDeviceNotification(second));
  // The same registration cannot be unregistered twice.
  EXPECT_FALSE(UnregisterDeviceNotification(second));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // `first` was already unregistered above.
  EXPECT_FALSE(UnregisterDeviceNotification(first));
  EXPECT_TRUE(DestroyWindow(unregistered));
}

TEST_F(DeviceNotificationsTest, AWindowOnAnotherThreadHearsItsBroadcastsOnThatThread) {
  std::promise<HWND> created;
  // The window is created and pumped on the worker. Its procedure destroys it on the first device
  // message and ends the loop on WM_DESTROY.
  std::thread worker([&] {
    recorder.onMessage = [](HWND self, UINT message, WPARAM, LPARAM) {
      if (message == WM_DEVICECHANGE) DestroyWindow(self);
      if (message == WM_DESTROY) PostQuitMessage(0);
    };
    HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
    HDEVNOTIFY registration = registerFor(window, kClass);
    // Set only after registering, so the device below cannot arrive before the registration
    // exists.
    created.set_value(window);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
  });
  created.get_future().wait();
  { InterfaceDevice device(kClass); }
  worker.join();

  const std::vector<ReceivedMessage> received = recorder.of(WM_DEVICECHANGE);
  ASSERT_EQ(received.size(), 1u) << "the removal came after the window was gone";
  EXPECT_EQ(received[0].wParam, DBT_DEVICEARRIVAL);
  // The message ran on the thread that created the window, known from that window's WM_NCCREATE
  // record.
  EXPECT_EQ(received[0].thread, recorder.of(WM_NCCREATE).at(0).thread);
  EXPECT_NE(received[0].thread, std::this_thread::get_id());
}

TEST_F(DeviceNotificationsTest, PowerBroadcastsReachEveryTopLevelWindowAndNoMessageOnlyOne) {
  HWND topLevel = RecordingClass::create(&recorder);
  Recorder hiddenRecorder;
  HWND messageOnly = RecordingClass::create(&hiddenRecorder, HWND_MESSAGE);
  HDEVNOTIFY registration = registerFor(messageOnly, kClass);
  // As the expected list below shows, a resume gives two messages: PBT_APMRESUMEAUTOMATIC first,
  // then PBT_APMRESUMESUSPEND.
  broadcast(DeviceBroadcastKind::Suspend);
  broadcast(DeviceBroadcastKind::Resume);
  EXPECT_TRUE(pumpMessages());

  std::vector<WPARAM> events;
  for (const ReceivedMessage& message : recorder.of(WM_POWERBROADCAST)) events.push_back(message.wParam);
  EXPECT_EQ(events, (std::vector<WPARAM>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND}));
  // The message-only window hears no power broadcast, even though it holds a device registration.
  EXPECT_TRUE(hiddenRecorder.of(WM_POWERBROADCAST).empty());
  EXPECT_TRUE(recorder.of(WM_DEVICECHANGE).empty()) << "unregistered top-level windows hear no interfaces";
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(DestroyWindow(messageOnly));
  EXPECT_TRUE(DestroyWindow(topLevel));
}

TEST_F(DeviceNotificationsTest, ARegistrationForAllClassesHearsEveryInterface) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  DEV_BROADCAST_DEVICEINTERFACE_A filter = filterFor(kClass);
  // With the all-classes flag, the filter's kClass does not limit delivery, and an arrival of
  // another class is heard.
  HDEVNOTIFY registration =
      RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(registration, nullptr);
  broadcast(DeviceBroadcastKind::InterfaceArrival, kOtherClass, "\\\\?\\other");
  EXPECT_TRUE(pumpMessages());
  ASSERT_EQ(recorder.of(WM_DEVICECHANGE).size(), 1u);
  EXPECT_EQ(recorder.of(WM_DEVICECHANGE)[0].interfaceClass, kOtherClass);
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(DeviceNotificationsTest, RegistrationChecksItsRecipientAndFilter) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  DEV_BROADCAST_DEVICEINTERFACE_A good = filterFor(kClass);
  DEV_BROADCAST_DEVICEINTERFACE_A shortFilter = good;
  shortFilter.dbcc_size = 8;
  DEV_BROADCAST_DEVICEINTERFACE_A volume = good;
  volume.dbcc_devicetype = DBT_DEVTYP_VOLUME;
  // Each case breaks one thing: a handle that is no window, a missing or short filter, a
  // volume-type filter, or a service recipient.
  struct Case {
    const char* what;
    HANDLE recipient;
    LPVOID filter;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"no window", reinterpret_cast<HANDLE>(0x1234), &good, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_WINDOW_HANDLE},
      {"no filter", window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"short filter", window, &shortFilter, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"volume filter", window, &volume, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_NOT_SUPPORTED},
      {"service recipient", window, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Cleared first so each case shows the error that its own call set.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, c.filter, c.flags), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
