#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "formats/mixer_settings.h"
#include "formats/status_block.h"
#include "machine/tests/machine_daemon_test.h"
#include "panel/device/device_listener.h"
#include "panel/device/panel_device.h"
#include "panel/device/volume_words.h"
#include "panel/testing/juce_test_environment.h"
#include "platform/ipc/socket_transport.h"

namespace {

class RecordingReceiver : public DeviceEventReceiver {
 public:
  void deviceCallback(DeviceList*, ZEL_CallbackEvent event) override { events.push_back(event); }
  std::vector<ZEL_CallbackEvent> events;
};

uint8_t peakOf(const StatusBlock* block) { return __atomic_load_n(&block->inputPeak[0], __ATOMIC_RELAXED); }

// The panel's parts in this process against a machine run as a user runs it, with a tone on the
// device's input: the accessors, the status block and the device listener over the machine's
// socket.
class PanelOnMachineTest : public MachineDaemonTest {
 protected:
  void SetUp() override {
    MachineDaemonTest::SetUp();
    StartMachine();
    Command({{"command", "source"}, {"kind", "tone"}, {"frequency", 440}, {"level", -6}});
    Command({{"command", "plug"}});
    std::shared_ptr<SocketTransport> transport;
    ASSERT_EQ(SocketTransport::connect(runtime() + "/kernel.sock", &transport), STATUS_SUCCESS);
    useTransport_ = std::make_unique<KernelTransportScope>(transport);
  }
  void TearDown() override {
    PanelDevice::releaseDevice();
    useTransport_.reset();
    MachineDaemonTest::TearDown();
  }

  // Runs the message loop until `count` events came.
  const std::vector<ZEL_CallbackEvent>& eventsAfterWaitingFor(size_t count) {
    runMessagesUntil([&] { return receiver.events.size() >= count; }, 10000);
    return receiver.events;
  }

  RecordingReceiver receiver;

 private:
  std::unique_ptr<KernelTransportScope> useTransport_;
};

TEST_F(PanelOnMachineTest, SettingsPeaksAndDeviceEventsReachThePanel) {
  startDeviceListener(receiver);
  ASSERT_EQ(receiver.events, (std::vector<ZEL_CallbackEvent>{ZEL_CallbackEvent_DeviceAttached}));

  // A volume set through the accessors is the driver's: another client reads it back.
  ASSERT_TRUE(PanelDevice::setVolume(0, 1, volumeWordOf(-12.5)));
  ASSERT_TRUE(PanelDevice::setMute(1, true));
  {
    DeviceList other;
    ASSERT_EQ(other.ensureDiscovered(), 1);
    other.select(0);
    MixerSettings seen{};
    ASSERT_TRUE(other.getMixerSettings(&seen));
    EXPECT_EQ(seen.unit16Volume[1], -3200);
    EXPECT_EQ(seen.unit14Mute[0], 1);
    other.closeAll();
  }
  ASSERT_TRUE(PanelDevice::setMute(1, false));

  // The status block's input peaks follow the tone, and keep doing so beside `pellox-machine
  // status`, which maps the block for itself.
  uintptr_t key = 0;
  StatusBlock* block = nullptr;
  ASSERT_NE(PanelDevice::deviceList->mapPanelStatusBlock(true, &key, &block), 0u);
  ASSERT_NE(block, nullptr);
  __atomic_store_n(&block->metersEnabled, 1u, __ATOMIC_RELAXED);
  EXPECT_TRUE(runMessagesUntil([&] { return peakOf(block) > 20; }, 5000)) << "peak " << int(peakOf(block));
  EXPECT_EQ(Machine({"status"}).wait(), 0);
  __atomic_store_n(&block->inputPeak[0], uint8_t{0}, __ATOMIC_RELAXED);
  EXPECT_TRUE(runMessagesUntil([&] { return peakOf(block) > 20; }, 5000)) << "the mapping still shows the device";
  EXPECT_EQ(PanelDevice::getSampleRate(), 48000.0);
  __atomic_store_n(&block->metersEnabled, 0u, __ATOMIC_RELAXED);
  PanelDevice::deviceList->mapPanelStatusBlock(false, &key, &block);

  // Unplug, plug and a resume reach the listener as its events, in order.
  Command({{"command", "unplug"}});
  ASSERT_EQ(eventsAfterWaitingFor(2).back(), ZEL_CallbackEvent_DeviceDetached);
  EXPECT_EQ(PanelDevice::deviceList->count(), 0) << "every handle closed";
  Command({{"command", "plug"}});
  ASSERT_EQ(eventsAfterWaitingFor(3).back(), ZEL_CallbackEvent_DeviceAttached);
  Command({{"command", "suspend"}});
  Command({{"command", "resume"}});
  ASSERT_EQ(eventsAfterWaitingFor(4).back(), ZEL_CallbackEventkIOMessageSystemHasPoweredOn);
  EXPECT_EQ(receiver.events.size(), 4u);
  EXPECT_EQ(PanelDevice::getVolume(0, 1), -3200.0) << "the device kept the setting across the replug";
}

}  // namespace
