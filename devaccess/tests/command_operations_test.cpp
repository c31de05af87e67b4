/*
 * Drives each command operation of DeviceList against one in-process instance of the real driver.
 * Each check covers both the answer and the driver's own state: status-block views, shared-buffer
 * contents, channel rings, the buffer-switch event and the settings block. The fixture discovers
 * and selects the device as the clients do, and tears it down in an order that proves every handle
 * was closed. A last test scripts a device's settings answer to trace readPlaybackTransfers() case
 * by case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devaccess/device_list.h"
#include "devaccess/tests/driver_devices.h"
#include "platform/kernel/user_memory.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"

namespace {

// This key is not a mapping handle, so the test can see it replaced by the driver's answer.
constexpr uintptr_t kModuleKey = 0x7F00;

// One started device of the real driver, discovered and selected as both clients do it. The
// device lives inside the test's pool check: whatever the commands allocate must go with it.
class CommandOperationsTest : public InProcessWin32Test {
 protected:
  void SetUp() override {
    InProcessWin32Test::SetUp();
    usb = std::make_unique<UsbAudioDevice>("USB", log);
    // There is exactly one device, so select(0) makes slot 0 current.
    ASSERT_EQ(list.ensureDiscovered(), 1);
    list.select(0);
  }
  void TearDown() override {
    // The list is closed before the device goes, so openFiles() counts only handles the list left
    // open.
    list.closeAll();
    EXPECT_EQ(transport->session().openFiles(), 0u);
    usb.reset();
    InProcessWin32Test::TearDown();
  }

  AudioObject& audio() { return usb->audio(); }

  RequestLog log;
  std::unique_ptr<UsbAudioDevice> usb;
  DeviceList list;
};

TEST_F(CommandOperationsTest, StatusBlockMappingsShowTheLiveBlock) {
  EXPECT_TRUE(list.checkVersion());
  uintptr_t clientKey = kModuleKey;
  StatusBlock* client = nullptr;
  ASSERT_TRUE(list.mapStatusBlock(true, &clientKey, &client));
  ASSERT_NE(client, nullptr);
  EXPECT_NE(clientKey, kModuleKey) << "the key becomes the mapping handle";
  uintptr_t panelKey = 0;
  StatusBlock* panel = nullptr;
  const uint32_t panelHandle = list.mapPanelStatusBlock(true, &panelKey, &panel);
  ASSERT_NE(panelHandle, 0u);
  // On success the panel key takes the returned mapping handle.
  EXPECT_EQ(panelKey, panelHandle);
  ASSERT_NE(panel, nullptr);
  EXPECT_NE(panel, client) << "each slot maps the block at an address of its own";
  // 48000 and 256 are the device's starting rate and period, read through the two views.
  EXPECT_EQ(client->currentRate, 48000u);
  EXPECT_EQ(panel->periodFrames, 256u);

  ASSERT_TRUE(list.setBufferSize(512, 0));
  // The driver updates the live block, so both mappings show the new period without being mapped
  // again.
  EXPECT_EQ(client->periodFrames, 512u);
  EXPECT_EQ(panel->periodFrames, 512u);
  EXPECT_EQ(list.getBufferSize(), 512u);
  // 31 frames is refused, and the size stays at 512.
  EXPECT_FALSE(list.setBufferSize(31, 0));
  EXPECT_EQ(list.getBufferSize(), 512u);

  ASSERT_TRUE(list.mapStatusBlock(false, &clientKey, &client));
  // Unmapping is checked in the driver's own record for this process and slot.
  EXPECT_FALSE(audio().buffers.statusBlockMapped(transport->process().get(), StatusMappingSlot::Client));
  list.mapPanelStatusBlock(false, &panelKey, &panel);
  EXPECT_FALSE(audio().buffers.statusBlockMapped(transport->process().get(), StatusMappingSlot::Panel));
}

TEST_F(CommandOperationsTest, AFailedPanelMappingClearsWhatItWasGiven) {
  // While this is set every mapping in this process fails, so the command itself fails.
  transport->process()->failMappings(true);
  // Nonzero starting values show that a failure clears what it was given.
  uintptr_t key = 99;
  auto* block = reinterpret_cast<StatusBlock*>(uintptr_t{0x1000});
  EXPECT_EQ(list.mapPanelStatusBlock(true, &key, &block), 0u);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(block, nullptr);
  // Null pointers are allowed and leave nothing to clear.
  EXPECT_EQ(list.mapPanelStatusBlock(true, nullptr, nullptr), 0u);
  transport->process()->failMappings(false);
}

TEST_F(CommandOperationsTest, SharedBuffersAndRingsOfTheStreamingClient) {
  uintptr_t key = kModuleKey;
  StatusBlock* status = nullptr;
  ASSERT_TRUE(list.mapStatusBlock(true, &key, &status));

  void* shared = nullptr;
  ASSERT_TRUE(list.mapSharedBuffer(&shared, 8192, key));
  ASSERT_NE(shared, nullptr);
  std::memset(shared, 0x5A, 8192);
  // Offset 4000 inside the 8192-byte buffer, looked up through the same key, reaches the same
  // memory from the kernel side.
  const uint8_t* kernelView = audio().buffers.UserToKernel(transport->process().get(), static_cast<uint32_t>(key),
                                                                  reinterpret_cast<uint64_t>(shared) + 4000);
  ASSERT_NE(kernelView, nullptr);
  EXPECT_EQ(*kernelView, 0x5A) << "the driver sees what the client wrote";

  // These install rings for direction 0, channel 0 and direction 1, channel 1 inside the shared
  // buffer; 0 is success for this command.
  EXPECT_EQ(list.setClientChannelBuffer(0, 0, shared, key, 1), 0u);
  EXPECT_EQ(list.setClientChannelBuffer(1, 1, shared, key, 1), 0u);
  EXPECT_EQ(list.setClientChannelBuffer(0, 0, nullptr, key, 1), 0u) << "null withdraws";
  EXPECT_EQ(list.setClientChannelBuffer(2, 0, shared, key, 1), 1u) << "no such direction";

  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  EXPECT_TRUE(list.setBufferSwitchEvent(event));
  EXPECT_EQ(list.startStopClientPairs(1, 1, 1), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "starting signals the buffer-switch event";
  // The test writes this into the client's view, and the running query returns it as the prime
  // count.
  status->clientPrimeCount = 3;
  EXPECT_EQ(list.queryClientRunning(), 3u);
  // The pointer is preset to 1 to show that a refused mapping writes null back.
  void* refused = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_FALSE(list.mapSharedBuffer(&refused, 4096, key)) << "not while the client runs";
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(list.startStopClientPairs(1, 1, 0), 0u);
  EXPECT_EQ(list.queryClientRunning(), 0u);

  EXPECT_TRUE(list.setBufferSwitchEvent(nullptr));
  EXPECT_FALSE(list.setBufferSwitchEvent(list.handle(0))) << "a file is not an event";
  EXPECT_TRUE(CloseHandle(event));
  // Size 0 releases every shared buffer of the client, which the driver's count confirms.
  EXPECT_TRUE(list.mapSharedBuffer(nullptr, 0, key));
  EXPECT_EQ(audio().buffers.sharedBufferCount(), 0u);
  EXPECT_TRUE(list.mapStatusBlock(false, &key, &status));
}

TEST_F(CommandOperationsTest, SettingsTravelWholeAndTheRateCommandChangesTheRate) {
  MixerSettings settings{};
  ASSERT_TRUE(list.getMixerSettings(&settings));
  EXPECT_EQ(settings.sampleRate, 48000);
  settings.playbackTransfers = 2;
  // The value -2560 in the first entry shows that the whole block makes the round trip, not just
  // the transfer count.
  settings.unit16Volume[0] = -2560;
  list.setMixerSettings(settings);
  // readPlaybackTransfers() reads the settings back, so 2 means the set took effect.
  EXPECT_EQ(list.readPlaybackTransfers(), 2u);
  MixerSettings back{};
  ASSERT_TRUE(list.getMixerSettings(&back));
  EXPECT_EQ(back.unit16Volume[0], -2560);

  testing::internal::CaptureStdout();  // no adapter to tell: each notice reports the failed open
  // The rate command succeeds even though both adapter notices fail to open.
  EXPECT_TRUE(list.setSampleRateFromClient(48000, 96000));
  testing::internal::GetCapturedStdout();
  uint32_t rate = 0;
  ASSERT_TRUE(list.readSampleRate(&rate));
  // The new rate reaches the settings block.
  EXPECT_EQ(rate, 96000u);
}

TEST_F(CommandOperationsTest, AnEmptySlotSendsNothing) {
  // With no handles held, every command goes to a null handle.
  list.closeAll();
  const size_t before = log.size();
  // Without a device startStopClientPairs() sends nothing and returns `start`: first 1, then 0.
  EXPECT_EQ(list.startStopClientPairs(1, 0, 1), 1u);
  EXPECT_EQ(list.startStopClientPairs(1, 0, 0), 0u);
  EXPECT_EQ(list.readPlaybackTransfers(), 10u) << "a failed read";
  uint32_t rate = 12345;
  EXPECT_FALSE(list.readSampleRate(&rate));
  // A failed read leaves *rate as it was.
  EXPECT_EQ(rate, 12345u);
  EXPECT_EQ(list.getBufferSize(), 0u);
  EXPECT_FALSE(list.checkVersion());
  // With count 0, index -3 gives current 0 - 1 + 3 = 2, which is an empty slot.
  list.select(-3);
  EXPECT_EQ(list.queryClientRunning(), 0u) << "an index outside the list names no device";
  // The unchanged log proves that no request reached a driver.
  EXPECT_EQ(log.size(), before);
}

// A scripted device answers GetMixerSettings with a chosen transfer count and status, and every
// other command as version 1.0.
TEST_F(InProcessWin32Test, PlaybackTransfersOutsideTwoToTenReadAsTen) {
  RequestLog log;
  int32_t answered = 0;
  NTSTATUS status = STATUS_SUCCESS;
  ScriptedDevice device("S", log, GUID_PELLOX_USBAUDIO_INTERFACE, [&](ControlBlock& block) {
    if (block.group == GROUP_PANEL && block.command == panel_command::GetMixerSettings) {
      MixerSettings settings = MixerSettings::defaults();
      settings.playbackTransfers = answered;
      // The settings go to the user address that the command carried.
      EXPECT_EQ(KiCopyToUser(block.userPointer, &settings, sizeof settings), STATUS_SUCCESS);
      return status;
    }
    return ScriptedDevice::version(1, 0)(block);
  });
  DeviceList list;
  ASSERT_EQ(list.ensureDiscovered(), 1);
  list.select(0);
  const struct {
    int32_t word;
    NTSTATUS status;
    uint32_t expected;
  } cases[] = {
      {1, STATUS_SUCCESS, 10},  {2, STATUS_SUCCESS, 2},  {10, STATUS_SUCCESS, 10},
      {11, STATUS_SUCCESS, 10}, {-4, STATUS_SUCCESS, 10}, {4, STATUS_UNSUCCESSFUL, 10},
  };
  // Traced through the range check: 1, 11 and -4 lie outside 2..10 and give 10, 2 and 10 pass
  // through, and a failed read gives 10 whatever the word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    answered = c.word;
    status = c.status;
    EXPECT_EQ(list.readPlaybackTransfers(), c.expected);
  }
  list.closeAll();
}

}  // namespace
