// Views belong to the process that made them: what one process maps, re-maps, unmaps or releases
// never reaches another's, and a file's cleanup takes back what was made through that file.

#include <cstring>

#include "driver/protocol/tests/control_device.h"
#include "driver/state/shared_access.h"
#include "formats/asio_channel_ring.h"

namespace {

// Checks that status-block views and keyed shared buffers made by one simulated process stay apart
// from another's, and that a file's cleanup undoes only what was made through that file. The
// fixture's helpers build a ControlBlock for one command and send it as a chosen process and file
// object. The tests then read driver state through state() and buffers(). Each test sets up
// mappings, acts from one side by re-mapping, unmapping or releasing, and checks that the other
// side is unchanged. It ends with counts of "Mdl "-tagged pool blocks, mappings and shared pages.
constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

class ProcessViewsTest : public ControlDeviceTest {
 protected:
  // The panel group sends the panel MapStatusBlock command; any other group sends the
  // stream-client one. In these tests mapRequest 1 maps a view into the process's slot and 0
  // unmaps it.
  ControlReply MapStatus(const std::shared_ptr<LocalProcess>& process, PFILE_OBJECT file, uint32_t group,
                         uint32_t mapRequest) {
    ControlBlock block = CommandBlock(group, group == GROUP_PANEL ? panel_command::MapStatusBlock
                                                                  : stream_client_command::MapStatusBlock);
    block.mapRequest = mapRequest;
    return SendAs(process, file, block);
  }
  // The driver is handed target's address as the place to write the user address of the mapped
  // buffer. The call with zero bytes and key zero at the second test's release step removes the
  // process's key-7 buffer and leaves it no mappings.
  ControlReply MapSharedAs(const std::shared_ptr<LocalProcess>& process, PFILE_OBJECT file, uint32_t bytes,
                           uint32_t key, GuardedBuffer& target) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
    block.bufferBytes = bytes;
    block.bufferKey = key;
    block.resultAddressPtr = target.address();
    return SendAs(process, file, block);
  }
  // Sent with no file object. The key names a buffer of the sending process, so the same key from
  // another process reaches only that process's own buffer.
  ControlReply InstallRingAs(const std::shared_ptr<LocalProcess>& process, uint32_t channel, uint32_t key,
                             uint64_t address) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetClientChannelBuffer);
    block.mappingHandle = DIRECTION_CAPTURE;
    block.channel = channel;
    block.bufferKey = key;
    block.setClientAddress(address);
    return SendAs(process, nullptr, block);
  }
  // Looks in the ASIO capture row of the ring table, the row InstallRingAs fills.
  bool CaptureRingInstalled(uint32_t channel) {
    return state().rings().SharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, channel)).has_value();
  }

  // A second process with its own handle table and mapping count, set against the fixture's
  // client.
  std::shared_ptr<LocalProcess> other = std::make_shared<LocalProcess>();
};

TEST_F(ProcessViewsTest, AnotherProcesssMappingsNeverReachTheFirstOnesView) {
  const ControlReply held = MapStatus(client, nullptr, GROUP_PANEL, 1);
  ASSERT_EQ(held.status, STATUS_SUCCESS);
  const auto* view = reinterpret_cast<const StatusBlock*>(held.block.mappedAddress());

  // Each of the three rounds maps both slots twice and then unmaps both. Round r writes 1000 + r,
  // so after the last round the first view holds 1002, which the crowd check reads back.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t group : {GROUP_PANEL, GROUP_STREAM_CLIENT}) {
      ASSERT_EQ(MapStatus(other, nullptr, group, 1).status, STATUS_SUCCESS);
      ASSERT_EQ(MapStatus(other, nullptr, group, 1).status, STATUS_SUCCESS) << "a re-map of its own slot";
    }
    // One view per slot, so two in all; a second map of a slot does not add a third.
    EXPECT_EQ(other->mappings(), 2u) << "each re-map released the process's own previous view";
    for (uint32_t group : {GROUP_PANEL, GROUP_STREAM_CLIENT}) ASSERT_EQ(MapStatus(other, nullptr, group, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(other->mappings(), 0u);

    // The first process's view is still the status block.
    StoreShared(state().statusBlock()->clientFrameCounter, static_cast<uint32_t>(1000 + round));
    EXPECT_EQ(LoadShared(view->clientFrameCounter), static_cast<uint32_t>(1000 + round));
    EXPECT_TRUE(buffers().statusBlockMapped(client.get(), StatusMappingSlot::Panel));
  }
  EXPECT_EQ(client->mappings(), 1u);
  // Only the client's view still holds a tagged block; the other process's maps and unmaps left
  // none behind.
  EXPECT_EQ(blocksTaggedSinceSetUp(kMdlTag), 1u);
  EXPECT_FALSE(buffers().statusBlockMapped(other.get(), StatusMappingSlot::Panel));

  // The number of processes holding views at once is bounded; a place frees when one lets go.
  std::vector<std::shared_ptr<LocalProcess>> crowd;
  // Starts at 1 because the client already takes a place; the crowd fills every other place, so
  // the other process's map fails next.
  for (size_t i = 1; i < ClientBuffers::kMaxProcesses; ++i) {
    crowd.push_back(std::make_shared<LocalProcess>());
    ASSERT_EQ(MapStatus(crowd.back(), nullptr, GROUP_PANEL, 1).status, STATUS_SUCCESS);
  }
  EXPECT_EQ(MapStatus(other, nullptr, GROUP_PANEL, 1).status, STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(MapStatus(crowd.front(), nullptr, GROUP_PANEL, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(MapStatus(other, nullptr, GROUP_PANEL, 1).status, STATUS_SUCCESS);
  // The client's view survives the crowding and still reads the last round's value.
  EXPECT_EQ(LoadShared(view->clientFrameCounter), 1002u);
}

TEST_F(ProcessViewsTest, SharedBuffersAndTheirKeysBelongToOneProcess) {
  GuardedBuffer mine(8, 0);
  GuardedBuffer theirs(8, 0);
  // Room for two channel-ring slots, so the formatted ring header fits inside.
  ASSERT_EQ(MapSharedAs(client, nullptr, 2 * kChannelRingSlotBytes, 7, mine).status, STATUS_SUCCESS);
  ASSERT_EQ(MapSharedAs(other, nullptr, 4096, 7, theirs).status, STATUS_SUCCESS) << "the same key, another process";
  const SharedBufferRecord* record = buffers().FindSharedBuffer(client.get(), 7);
  ASSERT_NE(record, nullptr);
  // The same key in two processes gives two different kernel buffers.
  EXPECT_NE(buffers().FindSharedBuffer(other.get(), 7)->kernel, record->kernel);
  // The ring header is formatted in kernel memory so the install that follows accepts the buffer.
  ASSERT_TRUE(Ring::initShared(*reinterpret_cast<RingHeader*>(record->kernel), kChannelRingHeaderBytes,
                               kChannelRingCapacity, kChannelRingElementBytes));
  ASSERT_EQ(InstallRingAs(client, 0, 7, record->user).status, STATUS_SUCCESS);
  ASSERT_TRUE(CaptureRingInstalled(0));

  // The other process cannot name the first one's memory with its own key.
  EXPECT_EQ(InstallRingAs(other, 1, 7, record->user).status, STATUS_SUCCESS);
  EXPECT_FALSE(CaptureRingInstalled(1));

  // Its re-map of the key and its release of everything are its own.
  ASSERT_EQ(MapSharedAs(other, nullptr, 8192, 7, theirs).status, STATUS_SUCCESS);
  ASSERT_EQ(MapSharedAs(other, nullptr, 0, 0, theirs).status, STATUS_SUCCESS);
  EXPECT_EQ(buffers().FindSharedBuffer(other.get(), 7), nullptr);
  EXPECT_EQ(other->mappings(), 0u);
  EXPECT_EQ(buffers().FindSharedBuffer(client.get(), 7), record);
  EXPECT_TRUE(CaptureRingInstalled(0)) << "the first process's ring stays installed";
  EXPECT_EQ(sharedPagesMadeSinceStart(), 1u);
}

TEST_F(ProcessViewsTest, AFilesCleanupReleasesWhatWasMadeThroughItAndNothingElse) {
  FILE_OBJECT first{};
  FILE_OBJECT second{};
  FILE_OBJECT otherFile{};
  GuardedBuffer target(8, 0);
  ASSERT_EQ(MapStatus(client, &first, GROUP_PANEL, 1).status, STATUS_SUCCESS);
  ASSERT_EQ(MapSharedAs(client, &first, 2 * kChannelRingSlotBytes, 1, target).status, STATUS_SUCCESS);
  // Copied by value because the cleanup below removes the record from the table.
  const SharedBufferRecord record = *buffers().FindSharedBuffer(client.get(), 1);
  ASSERT_TRUE(Ring::initShared(*reinterpret_cast<RingHeader*>(record.kernel), kChannelRingHeaderBytes,
                               kChannelRingCapacity, kChannelRingElementBytes));
  ASSERT_EQ(InstallRingAs(client, 0, 1, record.user).status, STATUS_SUCCESS);
  // Streaming runs while the ring is installed, so the release must stop and restart it.
  ASSERT_EQ(StartStopClientChannels(1u << 16, true).status, STATUS_SUCCESS);
  ASSERT_EQ(MapStatus(client, &second, GROUP_STREAM_CLIENT, 1).status, STATUS_SUCCESS);
  ASSERT_EQ(MapStatus(other, &otherFile, GROUP_PANEL, 1).status, STATUS_SUCCESS);
  // Empties the port log so the check after the release sees only the calls cleanup made.
  ports.forget();

  // The file first made the panel view and the key-1 buffer. The client-slot view came through
  // second and the other process's view through otherFile, so both are out of reach of this
  // cleanup.
  ReleaseClientFile(device, &first);
  EXPECT_FALSE(CaptureRingInstalled(0)) << "the ring inside the released buffer is withdrawn";
  EXPECT_EQ(ports.log, (std::vector<std::string>{"stop", "start"}))
      << "streaming stops around the release of a buffer a ring lies in";
  EXPECT_TRUE(state().channelMasks().OwnerActive(OWNER_ASIO)) << "the channel runs on";
  EXPECT_EQ(buffers().FindSharedBuffer(client.get(), 1), nullptr);
  EXPECT_FALSE(buffers().statusBlockMapped(client.get(), StatusMappingSlot::Panel));
  EXPECT_TRUE(buffers().statusBlockMapped(client.get(), StatusMappingSlot::Client)) << "made through another file";
  EXPECT_TRUE(buffers().statusBlockMapped(other.get(), StatusMappingSlot::Panel));
  // The one mapping left is the client-slot view made through second.
  EXPECT_EQ(client->mappings(), 1u);

  ReleaseClientFile(device, &second);
  ReleaseClientFile(device, &otherFile);
  EXPECT_EQ(client->mappings(), 0u);
  EXPECT_EQ(other->mappings(), 0u);
  // Once every file is released, no tagged block or shared page may remain.
  expectNoBlocksTagged(kMdlTag);
  expectNoSharedPagesLeft();
}

TEST_F(ProcessViewsTest, AStreamingClientsCleanupStopsItsChannelsAndDropsItsEventsSoTheNextClientCanStream) {
  FILE_OBJECT streaming{};
  FILE_OBJECT panelFile{};
  GuardedBuffer target(8, 0);
  // The view, the shared buffer and the buffer-switch event all go through the streaming file, so
  // releasing that file must undo all three.
  ASSERT_EQ(MapStatus(client, &streaming, GROUP_STREAM_CLIENT, 1).status, STATUS_SUCCESS);
  ASSERT_EQ(MapSharedAs(client, &streaming, kChannelRingSlotBytes, 1, target).status, STATUS_SUCCESS);
  const SharedBufferRecord record = *buffers().FindSharedBuffer(client.get(), 1);
  ASSERT_TRUE(Ring::initShared(*reinterpret_cast<RingHeader*>(record.kernel), kChannelRingHeaderBytes,
                               kChannelRingCapacity, kChannelRingElementBytes));
  ASSERT_EQ(InstallRingAs(client, 0, 1, record.user).status, STATUS_SUCCESS);

  // A non-signaled auto-reset event in the client's own handle table, handed to the driver by
  // handle value.
  HANDLE bufferSwitch = client->handles().createEvent(false, false);
  ControlBlock setEvent = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetBufferSwitchEvent);
  setEvent.userPointer = reinterpret_cast<uintptr_t>(bufferSwitch);
  ASSERT_EQ(SendAs(client, &streaming, setEvent).status, STATUS_SUCCESS);
  // Registered by the other process through a separate file, to show the streaming client's
  // cleanup leaves it alone.
  HANDLE rateChange = other->handles().createEvent(false, false);
  ControlBlock setRateEvent = CommandBlock(GROUP_PANEL, panel_command::SetRateChangeEvent);
  setRateEvent.eventHandle = reinterpret_cast<uintptr_t>(rateChange);
  ASSERT_EQ(SendAs(other, &panelFile, setRateEvent).status, STATUS_SUCCESS);
  ControlBlock start = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::StartStopClientPairs);
  start.capturePairMask = 1;
  start.startFlag = 1;
  ASSERT_EQ(SendAs(client, &streaming, start).status, STATUS_SUCCESS);
  StoreShared(state().statusBlock()->clientPrimeCount, 20);
  ASSERT_TRUE(state().channelMasks().OwnerActive(OWNER_ASIO));
  ControlBlock channels = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::StartStopClientChannels);
  // Asks for channels 2 through 5 (0b111100). Playback keeps only 4 and 5 (0b110000) because 2 and
  // 3 are dropped.
  channels.channelMask = 0b111100;
  channels.startFlag = 1;
  ASSERT_EQ(SendAs(client, &streaming, channels).status, STATUS_SUCCESS);
  EXPECT_EQ(state().channelMasks().word(OWNER_ASIO, DIRECTION_PLAYBACK), 0b110000u)
      << "virtual channels 2 and 3 would read the client's capture rings";
  ControlBlock sameRate = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetSampleRateFromClient);
  // The request repeats the rate already in force.
  sameRate.sampleRate = state().currentRate();
  EXPECT_EQ(SendAs(client, &streaming, sameRate).status, STATUS_SUCCESS);
  EXPECT_TRUE(state().channelMasks().OwnerActive(OWNER_ASIO)) << "the rate in force keeps the channels running";

  // The client dies: its file's cleanup is all the driver hears of it.
  ReleaseClientFile(device, &streaming);
  EXPECT_FALSE(state().channelMasks().OwnerActive(OWNER_ASIO));
  // The buffer-switch event was taken through the streaming file, so its reference goes with it.
  EXPECT_FALSE(state().events().holdsEvent(EventSlot::BufferSwitch)) << "no reference on a dead client's event";
  EXPECT_TRUE(state().events().holdsEvent(EventSlot::RateChange)) << "another client's event stays";
  EXPECT_FALSE(CaptureRingInstalled(0));
  EXPECT_EQ(buffers().sharedBufferCount(), 0u);
  ControlBlock running = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::QueryClientRunning);
  // The other process, with no file, queries through a fresh block and sees nothing running.
  EXPECT_EQ(SendAs(other, nullptr, running).block.startFlag, 0u) << "the next client finds the device free";

  ReleaseClientFile(device, &panelFile);
  EXPECT_FALSE(state().events().holdsEvent(EventSlot::RateChange));
  // The handles are closed only after cleanup has dropped the driver's references to the events.
  client->handles().closeHandle(bufferSwitch);
  other->handles().closeHandle(rateChange);
  EXPECT_EQ(client->mappings(), 0u);
  expectNoBlocksTagged(kMdlTag);
  expectNoSharedPagesLeft();
}

}  // namespace
