// The device leaving: unplugged while streaming, suspended and resumed, removed and plugged again
// with its settings kept.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/pnp/tests/plugged_device.h"
#include "formats/stream_owner.h"
#include "machine/device/adc_source.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power_manager.h"

namespace {

// Reads the file as raw bytes, so stored settings can be compared byte for byte.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// True once the capture holds any sample that is not silence.
bool AnyNonZero(const std::vector<int32_t>& samples) {
  for (int32_t sample : samples) {
    if (sample != 0) return true;
  }
  return false;
}

// Adds capture setup and a listing of stored settings files to the plug fixture; capture is the
// ring the test adapter records into.
class RemovalTest : public PluggedDeviceTest {
 protected:
  // The adapter records from the device's input, which hears a tone.
  void StartCapture() {
    device().setSource(std::make_shared<ToneSource>(1000.0, -6.0));
    testAdapter.RegisterNotifications();
    testAdapter.StartPair(DIRECTION_CAPTURE, &capture.header);
  }

  // Settings files are those ending in .driver.key in the fixture's own registry folder; the tests
  // expect exactly one.
  std::vector<std::filesystem::path> KeyFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(registry.path())) {
      if (entry.path().string().ends_with(".driver.key")) files.push_back(entry.path());
    }
    return files;
  }

  TestAdapterRing capture;
};

TEST_F(RemovalTest, UnplugWhileStreamingTellsTheClientAndKeepsOnlyTheCleanupCommands) {
  Plug();
  Open();
  StartCapture();
  // The client's event the driver sets on removal; SetsOf counts those sets.
  HANDLE removed = client->handles().createEvent(false, false);
  ControlBlock setEvent = CommandBlock(GROUP_PANEL, panel_command::SetDeviceRemovedEvent);
  setEvent.eventHandle = reinterpret_cast<uint64_t>(removed);
  ASSERT_EQ(Send(setEvent).status, STATUS_SUCCESS);
  uint64_t sharedAddress = 0;
  ControlBlock map = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
  // A 65536-byte shared buffer under key 7; the same key withdraws the ring after the unplug.
  map.bufferBytes = 65536;
  map.bufferKey = 7;
  map.resultAddressPtr = reinterpret_cast<uint64_t>(&sharedAddress);
  ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
  ControlBlock mapStatus = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  // mapRequest 1 maps the status block; the zero-filled block sent after the unplug has mapRequest
  // 0, which unmaps.
  mapStatus.mapRequest = 1;
  ASSERT_EQ(Send(mapStatus).status, STATUS_SUCCESS);
  // 50 ms of virtual time lets the capture deliver samples.
  Advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(AnyNonZero(capture.Drain()));
  ASSERT_GT(testAdapter.captureCalls[0].load(), 0u);

  const std::vector<std::filesystem::path> keys = KeyFiles();
  ASSERT_EQ(keys.size(), 1u);
  // Deleting the stored file, so its reappearance proves the removal saved the settings.
  std::filesystem::remove(keys[0]);

  // The client's open file holds the driver's device, so the manager answers pending.
  EXPECT_EQ(Unplug(), STATUS_PENDING) << "the client's file holds the driver's device";
  EXPECT_EQ(SetsOf(removed), 6u);
  EXPECT_FALSE(testAdapter.bound) << "the child went at once and its adapter let go";
  EXPECT_TRUE(std::filesystem::exists(keys[0])) << "settings saved at the removal";

  struct Case {
    const char* what;
    ControlBlock block;
    NTSTATUS status;
  };
  ControlBlock unmapStatus = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  ControlBlock withdrawRing = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetClientChannelBuffer);
  withdrawRing.bufferKey = 7;
  // A zero-filled MapSharedBuffer block is the release form of that command.
  ControlBlock release = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
  MixerSettings settings = MixerSettings::defaults();
  ControlBlock setSettings = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  setSettings.userPointer = reinterpret_cast<uint64_t>(&settings);
  // After a surprise removal only the three cleanup commands pass the gate; the rest, even the
  // version query, are refused with 0 bytes, while an allowed command reports the whole block's
  // size.
  const Case cases[] = {
      {"settings", setSettings, STATUS_INVALID_DEVICE_REQUEST},
      {"buffer size", CommandBlock(GROUP_PANEL, panel_command::GetBufferSize), STATUS_INVALID_DEVICE_REQUEST},
      {"version", CommandBlock(GROUP_GENERAL, general_command::QueryInterfaceVersion), STATUS_INVALID_DEVICE_REQUEST},
      {"unmap the status block", unmapStatus, STATUS_SUCCESS},
      {"withdraw a ring", withdrawRing, STATUS_SUCCESS},
      {"release the shared buffers", release, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ControlReply reply = Send(c.block);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.bytes, NT_SUCCESS(c.status) ? sizeof(ControlBlock) : 0u);
  }

  const uint32_t callsAtUnplug = testAdapter.captureCalls[0];
  // 20 ms more of virtual time must add no capture calls: streaming stopped with the removal.
  Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(testAdapter.captureCalls[0].load(), callsAtUnplug) << "nothing streams after the removal";
  // Closing the file releases the device, and only then does the driver unload.
  FinishRemoval();
  EXPECT_TRUE(trace->contains("DRV DriverUnload >>>>>>"));
}

TEST_F(RemovalTest, AudioFlowsAgainAfterSuspendAndResume) {
  Plug();
  StartCapture();
  Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(AnyNonZero(capture.Drain()));
  // The device attached at the top of the physical object's stack is the function device, whose
  // power state the suspend and resume change.
  PDEVICE_OBJECT functionDevice = IoGetAttachedDevice(pdo());

  ASSERT_EQ(KiSuspendSystem(), STATUS_SUCCESS);
  EXPECT_EQ(KiDevicePowerState(functionDevice), PowerDeviceD3);
  const UsbControllerCounters asleep = hostController().counters();
  const uint32_t captureCalls = testAdapter.captureCalls[0];
  // Virtual time advances, but while suspended the host controller serves no frames and completes
  // no transfers.
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(hostController().counters().framesServed, asleep.framesServed) << "no frame while suspended";
  EXPECT_EQ(hostController().counters().transfersCompleted, asleep.transfersCompleted);
  EXPECT_EQ(testAdapter.captureCalls[0].load(), captureCalls);
  ASSERT_EQ(KiResumeSystem(), STATUS_SUCCESS);
  EXPECT_EQ(KiDevicePowerState(functionDevice), PowerDeviceD0);

  // Drain and reset drop what came before the suspend, so the checks cover only the 100 ms after
  // resume.
  capture.Drain();
  testAdapter.ResetCounts();
  Advance(std::chrono::milliseconds(100));
  const std::vector<int32_t> after = capture.Drain();
  // 100 ms at 48 kHz is 4800 frames; the bound of 2 * 4000 = 8000 values leaves room for what is
  // still in the period ring.
  EXPECT_GE(after.size(), 2u * 4000) << "100 ms at 48 kHz, less what is still in the period ring";
  EXPECT_TRUE(AnyNonZero(after));
  EXPECT_GT(testAdapter.captureCalls[0].load(), 0u);
  EXPECT_GT(testAdapter.playbackCalls[0].load(), 0u);
}

// What one start stored, the next start (a fresh device object on a restarted machine) loads and
// sends to the device.
TEST_F(RemovalTest, SettingsWrittenByOneStartAreLoadedByTheNext) {
  Plug();
  Open();
  MixerSettings settings{};
  ControlBlock get = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
  get.userPointer = reinterpret_cast<uint64_t>(&settings);
  ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
  // Index 1 of unit14Volume corresponds to unit 14, channel 2 on the device; the volume and the
  // rate must both survive a removal and a fresh plug.
  settings.unit14Volume[1] = -20 * 256;
  settings.sampleRate = 44100;
  ControlBlock set = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  set.userPointer = reinterpret_cast<uint64_t>(&settings);
  ASSERT_EQ(Send(set).status, STATUS_SUCCESS);
  // Closed before the removal so no file holds the driver's device.
  Close();
  ASSERT_EQ(SafelyRemove(), STATUS_SUCCESS);
  FinishRemoval();

  // A new device object on a new bus: the start loads the stored settings, sends the volume to the
  // device and hands the rate to the adapter as initialRate.
  Plug();
  EXPECT_EQ(device().volume(14, 2), -20 * 256);
  EXPECT_EQ(testAdapter.usb.initialRate, 44100u);
  Open();
  MixerSettings loaded{};
  get.userPointer = reinterpret_cast<uint64_t>(&loaded);
  ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
  EXPECT_EQ(loaded.unit14Volume[1], -20 * 256);
  EXPECT_EQ(loaded.sampleRate, 44100);
}


// A start that fails for want of memory leaves the device not started and the stored settings as
// they were: the teardown of the half-made audio object must not write its empty block over them.
TEST_F(RemovalTest, FailedStartKeepsTheStoredSettings) {
  Plug();
  Open();
  MixerSettings settings{};
  ControlBlock get = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
  get.userPointer = reinterpret_cast<uint64_t>(&settings);
  ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
  settings.unit16Volume[1] = -30 * 256;
  ControlBlock set = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  set.userPointer = reinterpret_cast<uint64_t>(&settings);
  ASSERT_EQ(Send(set).status, STATUS_SUCCESS);
  Close();
  ASSERT_EQ(SafelyRemove(), STATUS_SUCCESS);
  FinishRemoval();
  // The one settings file written at the removal becomes the reference.
  const std::vector<std::filesystem::path> keys = KeyFiles();
  ASSERT_EQ(keys.size(), 1u);
  const std::string stored = FileText(keys[0]);

  // Only allocations under this tag fail, so the plug gets as far as the start and fails there;
  // the failures are cleared right after so teardown can allocate.
  pool_hooks::failTag(KiPoolTag("PxLB"));  // the loopback store, which the start allocates
  Plug();
  pool_hooks::clearFailures();
  KiDeviceNodeInfo node;
  ASSERT_TRUE(KiQueryDeviceNode(pdo(), &node));
  // The failed start is recorded on the node, with the out-of-memory status as its problem.
  EXPECT_EQ(node.state, KiDeviceNodeState::StartFailed);
  EXPECT_EQ(node.problem, STATUS_INSUFFICIENT_RESOURCES);
  // The file must be byte-for-byte unchanged after the half-built audio object's teardown.
  EXPECT_EQ(FileText(keys[0]), stored);
}

}  // namespace
