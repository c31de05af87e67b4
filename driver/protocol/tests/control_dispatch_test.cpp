/*
 * Drives the real device-control dispatcher through IRPs sent by the ControlDeviceTest fixture and
 * checks, per request, the status, the byte count, the block copied back, the stored settings, the
 * recording ports' log and what is left in the pool and in shared pages. Each test starts from a
 * started audio object whose streams already run and whose port log SetUp has cleared, so every
 * log entry comes from the test's own requests. The cases cover refusals by code, buffer size,
 * group, command, Plug and Play state and removal, then the answers of each command group. They
 * also cover bad and straddling user addresses and the lifecycles of shared buffers, client rings,
 * status-block mappings and event slots.
 */
#include <sys/mman.h>

#include <cstring>

#include "driver/protocol/tests/control_device.h"
#include "driver/state/shared_access.h"
#include "formats/asio_channel_ring.h"
#include "platform/kernel/trace_capture.h"

namespace {

using Log = std::vector<std::string>;

// Pool tag counted to see whether a failed or replaced mapping left a descriptor block behind.
constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

// Unlike CommandBlock, sets every byte to `fill`, so an answer a command writes stands out and
// every field it should leave keeps a known value.
ControlBlock FilledBlock(uint32_t group, uint32_t command, uint8_t fill) {
  ControlBlock block;
  std::memset(&block, fill, sizeof block);
  block.group = group;
  block.command = command;
  return block;
}

// Compares raw bytes, so a write to any field, checked elsewhere or not, fails the comparison.
bool SameBytes(const ControlBlock& a, const ControlBlock& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using ControlDispatchTest = ControlDeviceTest;

TEST_F(ControlDispatchTest, RefusedRequestsAnswerTheirStatusAndByteCountAndChangeNothing) {
  struct Case {
    const char* what;
    ULONG code;
    uint32_t group;
    uint32_t command;
    ULONG inputBytes;
    ULONG outputBytes;
    NTSTATUS status;
    ULONG_PTR bytes;
  };
  // Two outcomes: a wrong code or too-short buffers answer 0 bytes whatever the block holds (the
  // adapter's code fails alike with a bad and a valid block), while a well-formed request naming
  // an unknown group or command still copies 128 bytes back. Example: 127 input bytes give
  // STATUS_BUFFER_TOO_SMALL and 0.
  const Case cases[] = {
      {"group 4", IOCTL_USBAUDIO_COMMAND, 4, 1, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 0", IOCTL_USBAUDIO_COMMAND, 0, 1, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"the adapter's code", IOCTL_ADAPTER_COMMAND, 4, 1, 128, 128, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"the adapter's code, valid block", IOCTL_ADAPTER_COMMAND, 3, 2, 128, 128, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"short input", IOCTL_USBAUDIO_COMMAND, 3, 2, 127, 128, STATUS_BUFFER_TOO_SMALL, 0},
      {"short output", IOCTL_USBAUDIO_COMMAND, 3, 5, 128, 64, STATUS_BUFFER_TOO_SMALL, 0},
      {"no buffers", IOCTL_USBAUDIO_COMMAND, 1, 1, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"group 1 command 2", IOCTL_USBAUDIO_COMMAND, 1, 2, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 1 command 9", IOCTL_USBAUDIO_COMMAND, 1, 9, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 2 command 6", IOCTL_USBAUDIO_COMMAND, 2, 6, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 2 command 12", IOCTL_USBAUDIO_COMMAND, 2, 12, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 3 command 11", IOCTL_USBAUDIO_COMMAND, 3, 11, 128, 128, STATUS_INVALID_PARAMETER, 128},
      {"group 3 command 22", IOCTL_USBAUDIO_COMMAND, 3, 22, 128, 128, STATUS_INVALID_PARAMETER, 128},
  };
  const MixerSettings before = settings();
  for (const Case& c : cases) {
    // A settings buffer the block points at: a command that ran would read it.
    GuardedBuffer source(sizeof(MixerSettings), 0x11);
    ControlBlock block = FilledBlock(c.group, c.command, 0);
    block.userPointer = source.address();
    const ControlReply reply = Send(block, c.code, c.inputBytes, c.outputBytes);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.bytes, c.bytes) << c.what;
    // With 0 bytes answered the reply keeps the fixture's copy of the sent block; with 128 the
    // block copied back must equal the one sent, so no refusal writes an answer field.
    EXPECT_TRUE(SameBytes(reply.block, block)) << c.what;
  }
  // None of the refused commands reached the settings or the ports.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(ports.log, Log{});
}

TEST_F(ControlDispatchTest, OnlyAStartedDeviceServesEveryCommandAndASurpriseRemovedOneOnlyTheCleanups) {
  struct Case {
    PnpState state;
    uint32_t group;
    uint32_t command;
    NTSTATUS status;
  };
  // A surprise-removed device keeps serving the three cleanup requests and refuses the rest; a
  // stopped, stop-pending, remove-pending or removed device refuses even those.
  const Case cases[] = {
      {PnpState::SurpriseRemoved, GROUP_PANEL, panel_command::SetMixerSettings, STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::SurpriseRemoved, GROUP_GENERAL, general_command::QueryInterfaceVersion, STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::SurpriseRemoved, GROUP_STREAM_CLIENT, stream_client_command::StartStopClientChannels,
       STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::SurpriseRemoved, GROUP_STREAM_CLIENT, stream_client_command::MapStatusBlock,
       STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::SurpriseRemoved, GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer, STATUS_SUCCESS},
      {PnpState::SurpriseRemoved, GROUP_STREAM_CLIENT, stream_client_command::SetClientChannelBuffer, STATUS_SUCCESS},
      {PnpState::SurpriseRemoved, GROUP_PANEL, panel_command::MapStatusBlock, STATUS_SUCCESS},
      {PnpState::Stopped, GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer, STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::StopPending, GROUP_GENERAL, general_command::QueryInterfaceVersion, STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::RemovePending, GROUP_PANEL, panel_command::GetBufferSize, STATUS_INVALID_DEVICE_REQUEST},
      {PnpState::Removed, GROUP_PANEL, panel_command::MapStatusBlock, STATUS_INVALID_DEVICE_REQUEST},
  };
  GuardedBuffer settingsBuffer(sizeof(MixerSettings), 0x11);
  const MixerSettings before = settings();
  for (const Case& c : cases) {
    StorePnpState(extension(), c.state);
    // As the cleanups send them: release all buffers, withdraw a ring, unmap.
    ControlBlock block = CommandBlock(c.group, c.command);
    // Gives SetMixerSettings a real buffer to read had it been served; the settings check after
    // the loop shows it was not.
    block.userPointer = settingsBuffer.address();
    const ControlReply reply = Send(block);
    EXPECT_EQ(reply.status, c.status) << c.group << "/" << c.command << " in state " << static_cast<int>(c.state);
    // Served requests copy 128 bytes back, refused ones none.
    EXPECT_EQ(reply.bytes, NT_SUCCESS(c.status) ? 128u : 0u);
  }
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(ports.log, Log{});
}

TEST_F(ControlDispatchTest, ARequestArrivingDuringRemovalIsRefused) {
  // Acquiring once, then releasing and waiting, leaves the remove lock in its removed state, so
  // the dispatcher's later acquire fails with STATUS_DELETE_PENDING.
  ASSERT_EQ(IoAcquireRemoveLock(&extension().removeLock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&extension().removeLock, nullptr);

  const ControlReply reply = Send(CommandBlock(GROUP_GENERAL, general_command::QueryInterfaceVersion));
  EXPECT_EQ(reply.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(reply.bytes, 0u);
}

TEST_F(ControlDispatchTest, GeneralCommandsAnswerConstantsAndLeaveEveryOtherByte) {
  struct Case {
    uint32_t command;
    void (*expect)(ControlBlock&);
  };
  // Each case lists only the fields its command writes; everything else must read back as 0xFF.
  // Commands 1 and 7 clear all 8 bytes of userPointer, and command 6 answers 2 in both
  // refuseIfStreaming (inputs) and clientAddressLow (outputs).
  const Case cases[] = {
      {1, [](ControlBlock& b) { b.mapRequest = 1, b.userPointer = 0; }},
      {7, [](ControlBlock& b) { b.mapRequest = 1, b.userPointer = 0; }},
      {6, [](ControlBlock& b) { b.refuseIfStreaming = 2, b.clientAddressLow = 2; }},
      {11, [](ControlBlock& b) { b.startFlag = 0; }},
      {14, [](ControlBlock& b) { b.mappingHandle = 1; }},
      {4, [](ControlBlock&) {}},
      {5, [](ControlBlock&) {}},
      {8, [](ControlBlock&) {}},
      {10, [](ControlBlock&) {}},
      {12, [](ControlBlock&) {}},
      {13, [](ControlBlock&) {}},
  };
  for (const Case& c : cases) {
    // A client pre-fills what it reads back with 255.
    const ControlBlock block = FilledBlock(GROUP_GENERAL, c.command, 0xFF);
    ControlBlock expected = block;
    c.expect(expected);
    const ControlReply reply = Send(block);
    EXPECT_EQ(reply.status, STATUS_SUCCESS) << c.command;
    EXPECT_EQ(reply.bytes, 128u);
    EXPECT_TRUE(SameBytes(reply.block, expected)) << c.command;
  }
  EXPECT_EQ(ports.log, Log{});
}

TEST_F(ControlDispatchTest, SetBufferSizeRefusesTooSmallClampsTooLargeAndRefusesWhileStreamingIfAsked) {
  struct Case {
    uint32_t frames;
    uint32_t refuseIfStreaming;
    bool channelActive;
    NTSTATUS status;
    uint32_t periodFrames;
  };
  // The cases run in order on one device, so each starts from the period before: 256 at first,
  // then 32, then 5000 clamped to 1024, which the refused 64 leaves in place, then 128, then 512
  // taken while channel 0 plays.
  const Case cases[] = {
      {31, 0, false, STATUS_INVALID_PARAMETER, 256},
      {32, 0, false, STATUS_SUCCESS, 32},
      {5000, 0, false, STATUS_SUCCESS, 1024},
      {64, 1, true, STATUS_INVALID_PARAMETER, 1024},
      {128, 1, false, STATUS_SUCCESS, 128},
      {512, 0, true, STATUS_SUCCESS, 512},  // not asked to refuse: the channel runs on
  };
  for (const Case& c : cases) {
    // Playback channel 0 of owner 2 is started or stopped before each case as the case asks.
    StartStopClientChannels(1, c.channelActive);
    ControlBlock block = CommandBlock(GROUP_PANEL, panel_command::SetBufferSize);
    block.bufferFrames = c.frames;
    block.refuseIfStreaming = c.refuseIfStreaming;
    EXPECT_EQ(Send(block).status, c.status) << c.frames;
    EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::GetBufferSize)).block.bufferFrames, c.periodFrames);
    // The stored settings follow the period in force.
    EXPECT_EQ(settings().bufferFrames, static_cast<int32_t>(c.periodFrames));
    // The size change never stops the channel, whether accepted or refused.
    EXPECT_EQ(state().channelMasks().IsSet(OWNER_ASIO, DIRECTION_PLAYBACK, 0), c.channelActive) << c.frames;
  }
}

TEST_F(ControlDispatchTest, QueryStreamActivityAnswersForOneOwnerOrNamesTheFirstActiveOne) {
  struct Case {
    uint32_t owner;
    int32_t directionSelector;
    uint32_t answer;
  };
  ASSERT_EQ(StartStopClientChannels(1u << 16, true).status, STATUS_SUCCESS);  // owner 2, capture 0
  // Only owner 2's capture channel 0 runs. Owners 7 and 4 are out of range and get 3 (owner 2 plus
  // one); owner 3 with selector 1 gets 0, so owners 0 to 3 are in range. For owner 2, selector 0
  // asks about playback and gets 0, any positive selector capture.
  const Case onlyClientCapture[] = {
      {7, 0, 3}, {4, -5, 3}, {2, -1, 1}, {2, 0, 0}, {2, 1, 1}, {2, 9, 1}, {0, -1, 0}, {3, 1, 0},
  };
  for (const Case& c : onlyClientCapture) {
    ControlBlock block = CommandBlock(GROUP_PANEL, panel_command::QueryStreamActivity);
    block.clientAddressLow = c.owner;
    block.directionSelector = c.directionSelector;
    // Pre-filled so that a 0 answer shows it was written.
    block.playbackPairMask = 0xFF;
    const ControlReply reply = Send(block);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.block.playbackPairMask, c.answer) << "owner " << c.owner << " selector " << c.directionSelector;
  }

  // A virtual channel is no activity.
  StartStopClientChannels(1u << 16, false);
  // Bit 2 is a playback channel the command masks out, so nothing starts and the search over all
  // owners finds none.
  StartStopClientChannels(1u << 2, true);
  ControlBlock block = CommandBlock(GROUP_PANEL, panel_command::QueryStreamActivity);
  block.clientAddressLow = 7;
  EXPECT_EQ(Send(block).block.playbackPairMask, 0u);
}

TEST_F(ControlDispatchTest, StartStopClientChannelsTakesPlaybackFromTheLowHalfAndCaptureFromTheHighHalf) {
  // Bit 0 is playback channel 0 and bit 16 capture channel 0.
  const ControlReply started = StartStopClientChannels(1u << 0 | 1u << 16, true);
  EXPECT_EQ(started.status, STATUS_SUCCESS);
  EXPECT_EQ(started.block.startFlag, 0u);
  EXPECT_EQ(state().channelMasks().word(OWNER_ASIO, DIRECTION_PLAYBACK), 1u);
  EXPECT_EQ(state().channelMasks().word(OWNER_ASIO, DIRECTION_CAPTURE), 1u);
  EXPECT_EQ(ports.log, Log{"clear progress"}) << "streams run already; the first channel clears the progress";

  const ControlReply stopped = StartStopClientChannels(1u << 0 | 1u << 16, false);
  EXPECT_EQ(stopped.block.startFlag, 0u);
  EXPECT_FALSE(state().AnyChannelActive());
}

TEST_F(ControlDispatchTest, ClientQueriesAnswerThePrimeCountAndNoNotice) {
  StoreShared(state().statusBlock()->clientPrimeCount, 5);
  ControlBlock query = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::QueryClientRunning);
  // Pre-filled with 77 so both answers show they were written; the prime count is answered only
  // once capture channel 1 of owner 2 runs.
  query.startFlag = 77;
  EXPECT_EQ(Send(query).block.startFlag, 0u) << "idle client";
  StartStopClientChannels(1u << 17, true);
  EXPECT_EQ(Send(query).block.startFlag, 5u);

  ControlBlock notice = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::TakePendingNotice);
  notice.startFlag = 9;
  EXPECT_EQ(Send(notice).block.startFlag, 0u);
}

TEST_F(ControlDispatchTest, StreamingCommandsGoToTheEngine) {
  ControlBlock reset = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::ResetClientPosition);
  reset.startFlag = 1;
  EXPECT_EQ(Send(reset).status, STATUS_SUCCESS);
  // Streaming already runs after SetUp, so a reset that asks for a start only clears the period
  // progress.
  EXPECT_EQ(ports.log, Log{"clear progress"}) << "running streams are left alone";

  ports.forget();
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::StopAllStreams)).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(reset).status, STATUS_SUCCESS);
  reset.startFlag = 0;
  EXPECT_EQ(Send(reset).status, STATUS_SUCCESS);
  // StopAllStreams stops the engine; the next reset with startFlag 1 clears progress and starts it
  // again, and with startFlag 0 it only clears progress.
  EXPECT_EQ(ports.log, (Log{"stop", "clear progress", "start", "clear progress"}));
}

TEST_F(ControlDispatchTest, AClientRateIsForcedThroughAStreamingRestartAndAnUnsupportedOneChangesNothing) {
  ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetSampleRateFromClient);
  block.sampleRate = 96000;
  EXPECT_EQ(Send(block).status, STATUS_SUCCESS);
  EXPECT_EQ(state().currentRate(), 96000u);
  EXPECT_EQ(state().subframeSizes().capture, 2u) << "16-bit capture selected for 96000 Hz";
  // 96000 differs from the 48000 in force, so the change goes through a stop, both directions'
  // rates, a save and a restart, with the capture format for that rate chosen first.
  EXPECT_EQ(ports.log, (Log{"stop", "rate out 96000", "rate in 96000", "save", "start"}));

  ports.forget();
  block.sampleRate = 88200;
  // An unsupported rate is refused before any port call, leaving rate and capture format as they
  // were.
  EXPECT_EQ(Send(block).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(state().currentRate(), 96000u);
  EXPECT_EQ(state().subframeSizes().capture, 2u);
  EXPECT_EQ(ports.log, Log{});

  // A rate the device refuses still stands (the client plans with it), but the client hears of it.
  ports.playbackRateStatus = STATUS_UNSUCCESSFUL;
  block.sampleRate = 44100;
  EXPECT_EQ(Send(block).status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(state().currentRate(), 44100u);
}

TEST_F(ControlDispatchTest, SettingsCrossWholeThroughTheCallersBuffer) {
  MixerSettings next = settings();
  // Only the changed volume reaches the ports, followed by one save; the panelWord3 change adds no
  // port call of its own.
  next.unit16Volume[1] = -2560;
  next.panelWord3 = 42;
  GuardedBuffer source(sizeof next);
  std::memcpy(source.payload(), &next, sizeof next);

  ControlBlock set = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  set.userPointer = source.address();
  EXPECT_EQ(Send(set).status, STATUS_SUCCESS);
  EXPECT_EQ(ports.log, (Log{"volume 16 2 0xF600", "save"}));

  ports.forget();
  set.command = panel_command::SetAndSaveMixerSettings;
  EXPECT_EQ(Send(set).status, STATUS_SUCCESS);
  EXPECT_EQ(ports.log, (Log{"save", "save"})) << "nothing changed; saved by the block and once more";

  GuardedBuffer copy(sizeof next, 0);
  ControlBlock get = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
  get.userPointer = copy.address();
  EXPECT_EQ(Send(get).status, STATUS_SUCCESS);
  // Get copies the whole block back and writes nothing past it, as the intact guards show.
  EXPECT_EQ(copy.read<MixerSettings>(), next);
  EXPECT_TRUE(copy.guardsIntact());
}

TEST_F(ControlDispatchTest, ABadUserAddressFailsTheCommandAndChangesNothing) {
  // Null, an address in the first page, one in the upper half and the kernel's own status block:
  // all four commands refuse each with STATUS_ACCESS_VIOLATION.
  const uint64_t badAddresses[] = {0, 0x10, 0xDEAD000000000000, reinterpret_cast<uint64_t>(state().statusBlock())};
  const MixerSettings before = settings();
  for (uint64_t address : badAddresses) {
    for (uint32_t command : {panel_command::GetMixerSettings, panel_command::SetMixerSettings,
                             panel_command::SetAndSaveMixerSettings}) {
      ControlBlock block = CommandBlock(GROUP_PANEL, command);
      block.userPointer = address;
      EXPECT_EQ(Send(block).status, STATUS_ACCESS_VIOLATION) << std::hex << address << " command " << command;
    }
    ControlBlock map = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
    map.bufferBytes = 4096;
    map.bufferKey = 3;
    map.resultAddressPtr = address;
    EXPECT_EQ(Send(map).status, STATUS_ACCESS_VIOLATION) << std::hex << address;
  }
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(ports.log, Log{});
  // The refused maps leave no buffer, no shared page and no descriptor block.
  EXPECT_EQ(buffers().sharedBufferCount(), 0u);
  expectNoSharedPagesLeft();
  expectNoBlocksTagged(kMdlTag);
}

TEST_F(ControlDispatchTest, MappingTheSameKeyTwiceWhileTheClientIsIdleLeavesOneBuffer) {
  GuardedBuffer first(8, 0);
  GuardedBuffer second(8, 0);
  GuardedBuffer other(8, 0);
  ASSERT_EQ(MapShared(8192, 7, first).status, STATUS_SUCCESS);
  ASSERT_EQ(MapShared(4096, 9, other).status, STATUS_SUCCESS);
  ASSERT_EQ(MapShared(100000, 7, second).status, STATUS_SUCCESS);

  // Re-mapping key 7 while the client is idle releases every earlier buffer, key 9's too, so only
  // the 100000-byte buffer remains and the second target holds its user address.
  EXPECT_EQ(buffers().sharedBufferCount(), 1u) << "the earlier buffers went, all of them";
  const SharedBufferRecord* record = buffers().FindSharedBuffer(client.get(), 7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->bytes, 100000u);
  EXPECT_EQ(second.read<uint64_t>(), record->user);
  EXPECT_EQ(buffers().FindSharedBuffer(client.get(), 9), nullptr);
  EXPECT_TRUE(first.guardsIntact() && second.guardsIntact() && other.guardsIntact());

  // Translation is bounded by the buffer.
  EXPECT_EQ(buffers().UserToKernel(client.get(), 7, record->user + 0x100), record->kernel + 0x100);
  // Translation accepts the buffer's last byte (offset 99999) and refuses offset 100000, one byte
  // before the buffer, address 0 and an unknown key.
  EXPECT_EQ(buffers().UserToKernel(client.get(), 7, record->user + 100000 - 1), record->kernel + 100000 - 1);
  EXPECT_EQ(buffers().UserToKernel(client.get(), 7, record->user + 100000), nullptr);
  EXPECT_EQ(buffers().UserToKernel(client.get(), 7, record->user - 1), nullptr);
  EXPECT_EQ(buffers().UserToKernel(client.get(), 7, 0), nullptr);
  EXPECT_EQ(buffers().UserToKernel(client.get(), 8, record->user + 0x100), nullptr);

  // Size 0 with key 0 releases every buffer of the client.
  ASSERT_EQ(MapShared(0, 0, first).status, STATUS_SUCCESS);
  EXPECT_EQ(buffers().sharedBufferCount(), 0u);
  expectNoSharedPagesLeft();
}

TEST_F(ControlDispatchTest, RemappingAKeyWhileTheClientRunsIsRefusedAndKeepsTheBuffer) {
  GuardedBuffer target(8, 0);
  ASSERT_EQ(MapShared(4096, 7, target).status, STATUS_SUCCESS);
  const SharedBufferRecord kept = *buffers().FindSharedBuffer(client.get(), 7);
  // Owner 2's capture channel 0 now runs, which counts as the client running.
  StartStopClientChannels(1u << 16, true);

  TraceCapture trace;
  GuardedBuffer refused(8, 0xEE);
  const ControlReply reply = MapShared(8192, 7, refused);
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
  // This refusal writes 0 over the pre-filled address slot, unlike the key-0 refusal, which writes
  // nothing.
  EXPECT_EQ(refused.read<uint64_t>(), 0u);
  EXPECT_TRUE(refused.guardsIntact());
  EXPECT_EQ(trace.lines(), std::vector<std::string>{"UPSSSS ASIO is runing "});
  EXPECT_EQ(buffers().sharedBufferCount(), 1u);
  // The kept buffer is still the same kernel memory.
  EXPECT_EQ(buffers().FindSharedBuffer(client.get(), 7)->kernel, kept.kernel);

  // Another key is no re-map: it gets a buffer of its own.
  EXPECT_EQ(MapShared(4096, 8, refused).status, STATUS_SUCCESS);
  EXPECT_EQ(buffers().sharedBufferCount(), 2u);
}

TEST_F(ControlDispatchTest, KeyZeroIsRefusedAndMakesNothing) {
  TraceCapture trace;
  GuardedBuffer target(8, 0xEE);
  // Key 0 is refused as a parameter with no buffer or page made.
  EXPECT_EQ(MapShared(4096, 0, target).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(trace.lines(), std::vector<std::string>{"UPPPPSSSSS"});
  EXPECT_EQ(target.read<uint64_t>(), 0xEEEEEEEEEEEEEEEEu) << "no address written";
  EXPECT_EQ(buffers().sharedBufferCount(), 0u);
  expectNoSharedPagesLeft();
}

// Answers whose destination runs off the end of the caller's memory: the command fails and not
// one byte of the part that could have been written changes.
TEST_F(ControlDispatchTest, RefusedAnswersIntoStraddlingRangesLeaveEveryCallerByteAsItWas) {
  constexpr size_t kPage = 4096;
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Two adjacent pages: the first stays writable and is refilled with 0x5A per case, the second is
  // made inaccessible or read-only, so each destination straddles the boundary. Key 7's buffer
  // exists so the refused re-map has one to keep.
  uint8_t* const tail = pages + kPage;
  GuardedBuffer kept(8, 0);
  ASSERT_EQ(MapShared(4096, 7, kept).status, STATUS_SUCCESS);

  struct Case {
    const char* what = "";
    int tailProtection = PROT_NONE;  // PROT_NONE: unmapped tail; PROT_READ: read-only tail
    size_t bytesBefore = 0;  // of the destination that lie in the writable page
    bool clientRunning = false;
    ControlBlock block{};
    NTSTATUS status = STATUS_SUCCESS;
  };
  auto get = [&](size_t before) {
    ControlBlock block = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
    block.userPointer = reinterpret_cast<uint64_t>(tail - before);
    return block;
  };
  auto map = [&](uint32_t key, size_t before) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
    block.bufferBytes = 4096;
    block.bufferKey = key;
    block.resultAddressPtr = reinterpret_cast<uint64_t>(tail - before);
    return block;
  };
  // Settings are 312 bytes, so 304 before the boundary leaves the last 8 inaccessible and 311
  // leaves one read-only byte; an address is 8 bytes, 4 or 7 of them writable. The running-client
  // refusal, which writes 0 into the slot, here writes nothing at all.
  const Case cases[] = {
      {.what = "settings, last 8 bytes unmapped", .tailProtection = PROT_NONE, .bytesBefore = 304,
       .block = get(304), .status = STATUS_ACCESS_VIOLATION},
      {.what = "settings, last byte read-only", .tailProtection = PROT_READ, .bytesBefore = 311,
       .block = get(311), .status = STATUS_ACCESS_VIOLATION},
      {.what = "new buffer, half an address", .tailProtection = PROT_NONE, .bytesBefore = 4,
       .block = map(9, 4), .status = STATUS_ACCESS_VIOLATION},
      {.what = "new buffer, last byte read-only", .tailProtection = PROT_READ, .bytesBefore = 7,
       .block = map(9, 7), .status = STATUS_ACCESS_VIOLATION},
      {.what = "re-map refused while the client runs", .tailProtection = PROT_NONE, .bytesBefore = 4,
       .clientRunning = true, .block = map(7, 4), .status = STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mprotect(tail, kPage, c.tailProtection), 0);
    std::memset(pages, 0x5A, kPage);
    StartStopClientChannels(1u << 16, c.clientRunning);
    EXPECT_EQ(Send(c.block).status, c.status);
    // Not one writable byte changed, so no part of a straddling answer is written.
    for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(pages[i], 0x5A) << "byte " << i;
    if (c.tailProtection == PROT_READ) {
      // The read-only tail still holds mmap's zeros.
      for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(tail[i], 0) << "tail byte " << i;
    }
    EXPECT_EQ(buffers().sharedBufferCount(), 1u) << "no buffer made, the old one kept";
    // Only key 7's page was ever made; no refused case made a buffer.
    EXPECT_EQ(sharedPagesMadeSinceStart(), 1u);
  }
  StartStopClientChannels(1u << 16, false);
  munmap(pages, 2 * kPage);
}

TEST_F(ControlDispatchTest, SharedBuffersThatCannotBeMadeOrRecordedLeaveNothingBehind) {
  GuardedBuffer target(8, 0xEE);
  // Keys 1 to 8 all succeed; the refused ninth leaves the eighth address in the target and makes
  // no page.
  for (uint32_t key = 1; key <= 8; ++key) ASSERT_EQ(MapShared(4096, key, target).status, STATUS_SUCCESS);
  const uint64_t lastAddress = target.read<uint64_t>();
  // A ninth buffer could never be found again, nor released.
  EXPECT_EQ(MapShared(4096, 9, target).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(target.read<uint64_t>(), lastAddress);
  EXPECT_EQ(sharedPagesMadeSinceStart(), 8u);
  ASSERT_EQ(MapShared(0, 0, target).status, STATUS_SUCCESS);

  struct Case {
    const char* what;
    void (*arrange)(LocalProcess& client);
    uint32_t bytes;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"too large", [](LocalProcess&) {}, SharedBufferTable::kMaxBufferBytes + 1, STATUS_INVALID_PARAMETER},
      {"no memory", [](LocalProcess&) { pool_hooks::failTag(kMdlTag); }, 4096, STATUS_INSUFFICIENT_RESOURCES},
      {"no mapping", [](LocalProcess& client) { client.failMappings(true); }, 4096,
       STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    // Each failure is armed just before its send and cleared right after, so it cannot reach the
    // next case or TearDown.
    c.arrange(*client);
    EXPECT_EQ(MapShared(c.bytes, 9, target).status, c.status) << c.what;
    pool_hooks::clearFailures();
    client->failMappings(false);
    // The target keeps the eighth buffer's address from before.
    EXPECT_EQ(target.read<uint64_t>(), lastAddress) << c.what << ": no address written";
    EXPECT_EQ(buffers().sharedBufferCount(), 0u) << c.what;
    expectNoSharedPagesLeft();
    expectNoBlocksTagged(kMdlTag);
  }
}

TEST_F(ControlDispatchTest, ClientRingsAreInstalledOnlyInsideTheirBufferAndWithdrawnWithIt) {
  GuardedBuffer target(8, 0);
  ASSERT_EQ(MapShared(2 * kChannelRingSlotBytes, 5, target).status, STATUS_SUCCESS);
  const SharedBufferRecord record = *buffers().FindSharedBuffer(client.get(), 5);
  // A buffer of two ring slots whose second slot holds a ring header, so installing at user
  // address plus one slot must point the ring table at kernel address plus one slot.
  ASSERT_TRUE(Ring::initShared(*reinterpret_cast<RingHeader*>(record.kernel + kChannelRingSlotBytes),
                               kChannelRingHeaderBytes, kChannelRingCapacity, kChannelRingElementBytes));

  auto install = [&](uint32_t direction, uint32_t channel, uint32_t key, uint64_t address) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetClientChannelBuffer);
    // mappingHandle carries the direction here; 1 is capture, as the table index below shows.
    block.mappingHandle = direction;
    block.channel = channel;
    block.bufferKey = key;
    block.setClientAddress(address);
    return Send(block).status;
  };
  const size_t index = RingTableIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1);
  auto installedHeader = [&]() -> uint8_t* {
    auto view = state().rings().SharedRing(index);
    return view ? reinterpret_cast<uint8_t*>(view->header) : nullptr;
  };

  EXPECT_EQ(install(1, 1, 5, record.user + kChannelRingSlotBytes), STATUS_SUCCESS);
  EXPECT_EQ(installedHeader(), record.kernel + kChannelRingSlotBytes);

  struct Case {
    const char* what;
    uint32_t key;
    uint64_t address;
  };
  const Case absent[] = {
      {"address 0", 5, 0},
      {"unknown key", 6, record.user + kChannelRingSlotBytes},
      {"before the buffer", 5, record.user - 4096},
      {"header past the end", 5, record.user + 2 * kChannelRingSlotBytes - 16},
      {"misaligned", 5, record.user + kChannelRingSlotBytes + 4},
  };
  for (const Case& c : absent) {
    // Each case first installs a good ring, then sends a bad address: the command still succeeds
    // but the slot ends empty, so a bad address withdraws the old ring rather than keeping it.
    install(1, 1, 5, record.user + kChannelRingSlotBytes);
    EXPECT_EQ(install(1, 1, c.key, c.address), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(state().rings().SharedRing(index), std::nullopt) << c.what;
  }
  // Direction 2 and channel 2 are refused outright, unlike the bad addresses, which succeed with
  // the slot emptied.
  EXPECT_EQ(install(2, 0, 5, record.user), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(install(0, 2, 5, record.user), STATUS_INVALID_PARAMETER);

  // Releasing the buffers withdraws the ring first, with streaming stopped around it so no
  // completion can still be inside it; the client's channel runs on.
  install(1, 1, 5, record.user + kChannelRingSlotBytes);
  StartStopClientChannels(1u << 17, true);
  ports.forget();
  ASSERT_EQ(MapShared(0, 0, target).status, STATUS_SUCCESS);
  EXPECT_EQ(state().rings().SharedRing(index), std::nullopt);
  EXPECT_EQ(ports.log, (Log{"stop", "start"}));
  EXPECT_TRUE(state().channelMasks().IsSet(OWNER_ASIO, DIRECTION_CAPTURE, 1));

  // Without rings there is nothing to wait for.
  ports.forget();
  MapShared(4096, 5, target);
  MapShared(0, 0, target);
  EXPECT_EQ(ports.log, Log{});
}

TEST_F(ControlDispatchTest, EachMappingSlotHoldsOneStatusBlockMapping) {
  ControlBlock map = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  map.mapRequest = 1;
  const ControlReply first = Send(map);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  const ControlReply second = Send(map);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_NE(second.block.mappingHandle, 0u);
  EXPECT_NE(second.block.mappingHandle, first.block.mappingHandle);
  // The second map in the same slot replaced the first: a new, different handle, and the first
  // one's descriptor is gone.
  EXPECT_EQ(blocksTaggedSinceSetUp(kMdlTag), 1u) << "the first mapping was undone";

  client->failMappings(true);
  ControlBlock refused = map;
  refused.setMappedAddress(0x1234);
  refused.mappingHandle = 99;
  const ControlReply failed = Send(refused);
  client->failMappings(false);
  EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(blocksTaggedSinceSetUp(kMdlTag), 1u) << "the failed descriptor is freed, the old mapping kept";
  EXPECT_TRUE(buffers().statusBlockMapped(client.get(), StatusMappingSlot::Panel));

  ControlBlock unmap = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  // Any mapRequest other than 1 unmaps, leaving the block's answers as sent and succeeding even
  // with nothing mapped.
  unmap.mapRequest = 2;
  unmap.setMappedAddress(0x5555);
  const ControlReply unmapped = Send(unmap);
  EXPECT_EQ(unmapped.status, STATUS_SUCCESS);
  EXPECT_EQ(unmapped.block.mappedAddress(), 0x5555u) << "answers unchanged";
  EXPECT_FALSE(buffers().statusBlockMapped(client.get(), StatusMappingSlot::Panel));
  EXPECT_EQ(Send(unmap).status, STATUS_SUCCESS) << "nothing mapped: nothing to do";
  expectNoBlocksTagged(kMdlTag);
}

TEST_F(ControlDispatchTest, EventSlotsTakeTheCallersHandlesAndReportOnesThatAreNoEvents) {
  struct Case {
    uint32_t group;
    uint32_t command;
    EventSlot slot;
    bool inUserPointer;
  };
  // The buffer-switch event's handle travels in userPointer, the panel's two in eventHandle.
  const Case cases[] = {
      {GROUP_STREAM_CLIENT, stream_client_command::SetBufferSwitchEvent, EventSlot::BufferSwitch, true},
      {GROUP_PANEL, panel_command::SetRateChangeEvent, EventSlot::RateChange, false},
      {GROUP_PANEL, panel_command::SetDeviceRemovedEvent, EventSlot::DeviceRemoved, false},
  };
  HANDLE event = client->handles().createEvent(false, false);
  for (const Case& c : cases) {
    auto send = [&](uint64_t handle) {
      ControlBlock block = CommandBlock(c.group, c.command);
      (c.inUserPointer ? block.userPointer : block.eventHandle) = handle;
      return Send(block).status;
    };
    EXPECT_EQ(send(reinterpret_cast<uintptr_t>(event)), STATUS_SUCCESS);
    EXPECT_TRUE(state().events().holdsEvent(c.slot));
    // 0x7777 is no handle of the client: the command fails with STATUS_INVALID_HANDLE and empties
    // the slot, dropping the event set just before.
    EXPECT_EQ(send(0x7777), STATUS_INVALID_HANDLE);
    EXPECT_FALSE(state().events().holdsEvent(c.slot));
    EXPECT_EQ(send(reinterpret_cast<uintptr_t>(event)), STATUS_SUCCESS);
    // Handle 0 empties the slot and succeeds.
    EXPECT_EQ(send(0), STATUS_SUCCESS);
    EXPECT_FALSE(state().events().holdsEvent(c.slot));
  }
}

}  // namespace
