// The client's side of the shared memory and the events: what a streaming client and a panel in
// their own process see of what the driver maps and signals.

#include <cstring>

#include "driver/protocol/tests/control_device.h"
#include "driver/state/shared_access.h"

namespace {

using ClientSideTest = ControlDeviceTest;

// A buffer of 3 pages plus 100 bytes checks that client and driver get separate addresses for one
// memory, written from either side and seen from the other.
TEST_F(ClientSideTest, ASharedBufferIsOneMemorySeenFromBothSides) {
  GuardedBuffer addressVariable(sizeof(uint64_t), 0);
  ASSERT_EQ(MapShared(3 * 4096 + 100, 42, addressVariable).status, STATUS_SUCCESS);
  auto* user = reinterpret_cast<uint8_t*>(addressVariable.read<uint64_t>());
  const SharedBufferRecord* record = buffers().FindSharedBuffer(client.get(), 42);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(user, record->kernel) << "the client has a mapping of its own";

  for (size_t i = 0; i < record->bytes; ++i) ASSERT_EQ(user[i], 0) << "zeroed at " << i;
  const char fromClient[] = "written by the client";
  // Offset 4096 + 7 lies in the second page, so sharing is shown beyond the first page.
  std::memcpy(user + 4096 + 7, fromClient, sizeof fromClient);
  EXPECT_EQ(std::memcmp(record->kernel + 4096 + 7, fromClient, sizeof fromClient), 0);

  const char fromDriver[] = "written by the driver";
  // The driver writes the buffer's final bytes, so the end of the buffer is shared too.
  uint8_t* kernelEnd = record->kernel + record->bytes - sizeof fromDriver;
  std::memcpy(kernelEnd, fromDriver, sizeof fromDriver);
  EXPECT_EQ(std::memcmp(user + record->bytes - sizeof fromDriver, fromDriver, sizeof fromDriver), 0);
  // Translation keeps the offset: a user address 0x100 into the buffer gives the kernel address
  // 0x100 into it.
  EXPECT_EQ(buffers().UserToKernel(client.get(), 42, reinterpret_cast<uint64_t>(user) + 0x100), record->kernel + 0x100);
}

TEST_F(ClientSideTest, BothMappedStatusBlocksShowWhatTheDriverWrites) {
  ControlBlock clientMap = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapStatusBlock);
  clientMap.mapRequest = 1;
  clientMap.sampleRate = 0xFFFFFFFF;  // under the high half of the address slot
  const ControlReply client = Send(clientMap);
  ControlBlock panelMap = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  panelMap.mapRequest = 1;
  const ControlReply panel = Send(panelMap);
  ASSERT_EQ(client.status, STATUS_SUCCESS);
  ASSERT_EQ(panel.status, STATUS_SUCCESS);
  EXPECT_NE(client.block.mappingHandle, 0u);

  // Both answers are read as whole 64-bit addresses; had only the low word been written, the
  // client's pre-filled 0xFFFFFFFF would remain in the high half.
  auto* clientView = reinterpret_cast<StatusBlock*>(client.block.mappedAddress());
  auto* panelView = reinterpret_cast<StatusBlock*>(panel.block.mappedAddress());
  StatusBlock* kernelView = state().statusBlock();
  // Three separate mappings of one status block: kernel, streaming client and panel.
  ASSERT_NE(clientView, kernelView);
  ASSERT_NE(panelView, clientView);

  // What the started device put there: 48000 Hz and a 256-frame period.
  EXPECT_EQ(LoadShared(panelView->currentRate), 48000u);
  EXPECT_EQ(LoadShared(clientView->periodFrames), 256u);
  // Writes through the kernel view show in both client views; clientPrimeCount is shown flowing
  // the other way.
  StoreShared(kernelView->outputPeak[1], uint8_t{99});
  StoreShared(kernelView->clientFrameCounter, 4096u);
  EXPECT_EQ(LoadShared(panelView->outputPeak[1]), 99);
  EXPECT_EQ(LoadShared(clientView->clientFrameCounter), 4096u);
  StoreShared(clientView->clientPrimeCount, 3);  // the client writes this one
  EXPECT_EQ(LoadShared(kernelView->clientPrimeCount), 3);
}

TEST_F(ClientSideTest, TheClientsOwnEventIsSignalledThroughItsHandle) {
  HANDLE bufferSwitch = client->handles().createEvent(false, false);
  ControlBlock set = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetBufferSwitchEvent);
  set.userPointer = reinterpret_cast<uintptr_t>(bufferSwitch);
  ASSERT_EQ(Send(set).status, STATUS_SUCCESS);

  ControlBlock pairs = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::StartStopClientPairs);
  pairs.startFlag = 0;
  const ControlReply nothingToStop = Send(pairs);
  EXPECT_EQ(nothingToStop.status, STATUS_SUCCESS);
  EXPECT_EQ(SetsOf(bufferSwitch), 1u) << "signalled after every StartStopClientPairs";

  pairs.playbackPairMask = 0b11;
  pairs.capturePairMask = 0b01;
  pairs.startFlag = 1;
  // SetsOf consumed the earlier count, so the next check counts only this send.
  const ControlReply started = Send(pairs);
  EXPECT_EQ(started.block.startFlag, 0u);
  EXPECT_EQ(state().channelMasks().word(OWNER_ASIO, DIRECTION_PLAYBACK), 0b11u);
  EXPECT_EQ(state().channelMasks().word(OWNER_ASIO, DIRECTION_CAPTURE), 0b01u);
  // Two playback pairs plus one capture pair make three channels, and the command adds one: 3 + 1
  // = 4.
  EXPECT_EQ(SetsOf(bufferSwitch), 4u) << "once per started channel, once for the command";

  // The slot keeps its own reference: the client closing its handle does not silence it.
  const int watcher = dup(client->handles().lookup(bufferSwitch)->fd);
  client->handles().closeHandle(bufferSwitch);
  pairs.startFlag = 0;
  Send(pairs);
  uint64_t count = 0;
  EXPECT_EQ(read(watcher, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  // Exactly one set: stopping the three channels adds nothing beyond the command's own signal.
  EXPECT_EQ(count, 1u);
  close(watcher);
}

}  // namespace
