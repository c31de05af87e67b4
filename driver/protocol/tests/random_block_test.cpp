// Control blocks with random bytes in every field, sent through the real dispatch: the driver
// must never crash, never write outside what the caller handed it, keep every settings word in
// its range, change nothing when it refuses, and hold no pool memory once the client let go.

#include <cstring>
#include <random>
#include <sstream>

#include "driver/protocol/tests/control_device.h"
#include "driver/state/settings_rules.h"
#include "formats/asio_channel_ring.h"
#include "formats/sample_rates.h"
#include "platform/kernel/shared_pages.h"

namespace {

// These tags are the ones whose outstanding pool blocks must be back to zero at the end of the
// test.
constexpr ULONG kMdlTag = KiPoolTag("Mdl ");
constexpr ULONG kEventObjectTag = KiPoolTag("ObEv");

// Empty when every word of `block` is one the driver may hold, else what is wrong.
std::string SettingsViolation(const MixerSettings& block, const DeviceState& state) {
  // Each failed check appends its word and a separator, so one call reports every bad word at
  // once.
  std::ostringstream out;
  // The rate must be supported and must also match the rate the state is running at; a valid rate
  // the state never took still counts as a violation.
  if (!isSupportedRate(block.sampleRate) || block.sampleRate != static_cast<int32_t>(state.currentRate())) {
    out << "sampleRate " << block.sampleRate << "; ";
  }
  if (!IsValidBufferFrames(block.bufferFrames) || block.bufferFrames != static_cast<int32_t>(state.periodFrames())) {
    out << "bufferFrames " << block.bufferFrames << "; ";
  }
  if (!IsValidPlaybackTransfers(block.playbackTransfers) ||
      block.playbackTransfers != static_cast<int32_t>(state.playbackTransfers())) {
    out << "playbackTransfers " << block.playbackTransfers << "; ";
  }
  // Both channels of both units are checked, and each volume must fit in 16 signed bits.
  for (int j = 0; j < 2; ++j) {
    for (int32_t volume : {block.unit16Volume[j], block.unit14Volume[j]}) {
      if (volume < INT16_MIN || volume > INT16_MAX) out << "volume " << volume << "; ";
    }
  }
  for (const RouteEntry& entry : block.routes) {
    // The routeEnabled field is not checked. The other fields must not be negative, targetOwner
    // must be 0 to 3, and targetChannel must be 0 or 1.
    if (entry.captureFromLoopback < 0 || entry.panelWordA < 0 || entry.routeExclusive < 0 || entry.targetOwner < 0 ||
        entry.targetOwner > 3 || entry.targetChannel < 0 || entry.targetChannel > 1) {
      out << "route entry {" << entry.routeEnabled << "," << entry.captureFromLoopback << "," << entry.targetOwner
          << "," << entry.panelWordA << "," << entry.targetChannel << "," << entry.routeExclusive << "}; ";
    }
  }
  // An empty string means the block is valid; the test compares against "".
  return out.str();
}

// What a refused request must leave as it was.
struct DriverSnapshot {
  MixerSettings settings;
  ChannelMasks::Snapshot masks;
  size_t sharedBuffers;
  bool clientMapped;
  bool panelMapped;
  uint32_t rate;
  uint32_t periodFrames;
  uint32_t transfers;

  // The defaulted comparison compares member by member, so a change to any field, mask or mapping
  // counts as a change.
  bool operator==(const DriverSnapshot&) const = default;
};

class RandomBlockTest : public ControlDeviceTest {
 protected:
  // Taken just before each request is dispatched and compared after any refusal.
  DriverSnapshot Snapshot() {
    return DriverSnapshot{settings(),
                          state().channelMasks().Save(),
                          buffers().sharedBufferCount(),
                          buffers().statusBlockMapped(client.get(), StatusMappingSlot::Client),
                          buffers().statusBlockMapped(client.get(), StatusMappingSlot::Panel),
                          state().currentRate(),
                          state().periodFrames(),
                          state().playbackTransfers()};
  }

  // Keeps the low 32 bits of the 64-bit generator output.
  uint32_t Word() { return static_cast<uint32_t>(rng()); }
  // True for about one draw in n. For example, OneIn(10) fails about 90% of the time.
  bool OneIn(uint32_t n) { return Word() % n == 0; }
  template <typename T>
  T Pick(std::initializer_list<T> choices) {
    return choices.begin()[Word() % choices.size()];
  }

  // A user address or handle: the caller's own memory, something that is no user memory at all,
  // or a value the caller can hand over legitimately.
  uint64_t AddressSlot(uint64_t legitimate) {
    // Each of the six kinds comes up about equally often, so the legitimate value appears in about
    // one draw in six.
    switch (Word() % 6) {
      // This is one of the guarded buffers, so any write past its payload shows up in
      // guardsIntact.
      case 0: return targets[Word() % 3].address();
      case 1: return 0;
      case 2: return Word() % 4096;  // never mapped
      // Setting the top bit puts the value outside the user half of the address space.
      case 3: return rng() | uint64_t{1} << 63;  // not a user address
      case 4: return reinterpret_cast<uint64_t>(state().statusBlock());  // kernel memory
      default: return legitimate;
    }
  }

  uint64_t SharedAddress() {
    // Looks up one of keys 1 to 4. When there is no such buffer, any 64-bit value is returned
    // instead.
    const SharedBufferRecord* record = buffers().FindSharedBuffer(client.get(), 1 + Word() % 4);
    if (record == nullptr) return rng();
    // The result ranges from 32 bytes before the buffer to 31 bytes past its end. For example,
    // with 1024 bytes the offset runs from -32 to 1055.
    return record->user + Word() % (record->bytes + 64) - 32;
  }

  // A settings block for SetMixerSettings: random words, or the current block with a few.
  void FillTargets() {
    // All three targets are filled because AddressSlot can point the driver at any of them.
    for (GuardedBuffer& target : targets) {
      MixerSettings block = settings();
      // One block in three is fully random. The rest change four words, each to a random value or
      // to a small one from -2 to 5.
      if (OneIn(3)) {
        for (size_t w = 0; w < kMixerSettingsWords; ++w) block.setWord(w, static_cast<int32_t>(Word()));
      } else {
        for (int n = 0; n < 4; ++n) {
          const size_t w = Word() % kMixerSettingsWords;
          block.setWord(w, OneIn(2) ? static_cast<int32_t>(Word()) : static_cast<int32_t>(Word() % 8) - 2);
        }
        // In about a quarter of the partial blocks the rate is set to one of these three values.
        if (OneIn(4)) block.sampleRate = static_cast<int32_t>(Pick<uint32_t>({44100, 48000, 96000}));
      }
      // The payload is sizeof(MixerSettings) bytes, so the block fills it exactly.
      std::memcpy(target.payload(), &block, sizeof block);
    }
  }

  ControlBlock RandomBlock() {
    ControlBlock block;
    // Fills every byte of the block with random data, 8 bytes at a time, before the chosen fields
    // are overwritten.
    for (size_t i = 0; i < sizeof block; i += 8) {
      const uint64_t bytes = rng();
      std::memcpy(reinterpret_cast<uint8_t*>(&block) + i, &bytes, 8);
    }
    // Mostly commands that exist, so that their inputs are what is random.
    if (!OneIn(10)) block.group = 1 + Word() % 3;
    if (!OneIn(10)) block.command = Word() % 23;
    if (OneIn(2)) block.mapRequest = 1;
    // For the user pointer and the event handle, the legitimate value is the client's event.
    block.userPointer = AddressSlot(reinterpret_cast<uintptr_t>(event));
    // For the result address, the legitimate value is the first guarded target.
    block.resultAddressPtr = AddressSlot(targets[0].address());
    block.eventHandle = AddressSlot(reinterpret_cast<uintptr_t>(event));
    if (OneIn(2)) block.setClientAddress(SharedAddress());
    if (OneIn(2)) block.clientAddressLow = Word() % 6;
    if (OneIn(2)) block.mappingHandle = Word() % 3;
    if (OneIn(2)) block.channel = Word() % 3;
    if (OneIn(2)) block.bufferKey = Word() % 5;
    // When set, the size is zero a quarter of the time; otherwise it is below four ring slots.
    if (OneIn(2)) block.bufferBytes = OneIn(4) ? 0 : Word() % (4 * kChannelRingSlotBytes);
    if (OneIn(2)) block.sampleRate = Pick<uint32_t>({44100, 48000, 96000});
    if (OneIn(2)) block.bufferFrames = Word() % 1500;
    if (OneIn(2)) block.refuseIfStreaming = Word() % 2;
    if (OneIn(2)) block.startFlag = Word() % 2;
    return block;
  }

  // The fixed seed replays the same sequence every run, so a failing iteration reproduces.
  std::mt19937_64 rng{0x5EEDF00D};
  GuardedBuffer targets[3] = {GuardedBuffer(sizeof(MixerSettings)), GuardedBuffer(sizeof(MixerSettings)),
                              GuardedBuffer(sizeof(MixerSettings))};
  // The event is created in the client's handle table, which the base fixture has set up before
  // this member is initialised.
  HANDLE event = client->handles().createEvent(false, false);
};

// The caller's block buffer with room for every length it may claim, and guards after that.
struct RequestArea {
  // Claimed lengths are drawn below kBytes, and the 64 extra bytes stay guard bytes past any
  // claim.
  static constexpr size_t kBytes = 256;
  static constexpr uint8_t kGuard = 0x3C;
  RequestArea() { std::memset(bytes, kGuard, sizeof bytes); }
  // Checks every byte from offset to the end of the array, including the 64 spare bytes.
  bool guardedFrom(size_t offset) const {
    for (size_t i = offset; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  uint8_t bytes[kBytes + 64];
};

TEST_F(RandomBlockTest, RandomBlocksNeverCrashStayInTheCallersBuffersAndKeepTheSettingsValid) {
  // Pool and shared-page marks are taken before the first request, so the final checks cover
  // everything the loop allocated.
  const pool_hooks::Snapshot start = pool_hooks::snapshot();
  size_t dispatched = 0;
  const uint64_t sharedPagesMark = KiSharedPagesMark();
  for (int iteration = 0; iteration < 4000; ++iteration) {
    FillTargets();
    const ControlBlock block = RandomBlock();
    // About one request in 30 uses a random control code instead of the command code.
    const ULONG code = OneIn(30) ? Word() : IOCTL_USBAUDIO_COMMAND;
    // About one request in 15 claims a random length below 256; the rest claim 128.
    const ULONG inputBytes = OneIn(15) ? Word() % RequestArea::kBytes : 128;
    const ULONG outputBytes = OneIn(15) ? Word() % RequestArea::kBytes : 128;
    // About one request in eight meets a device that is being removed or stopped. The state is
    // reset to Started once the request completes.
    StorePnpState(extension(), OneIn(8) ? Pick<PnpState>({PnpState::SurpriseRemoved, PnpState::StopPending})
                                        : PnpState::Started);

    RequestArea input;
    RequestArea output;
    // Only the block's bytes are copied in; the rest of the input area keeps the guard pattern.
    std::memcpy(input.bytes, &block, sizeof block);
    const DriverSnapshot before = Snapshot();
    // Clears the port log, so the check after a refusal sees only calls made by this request.
    ports.forget();

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status;
    {
      // The request is issued with the client as the current process, so user addresses are
      // resolved in the client's memory.
      CurrentProcessScope inClient{client};
      PIRP irp = IoBuildDeviceIoControlRequest(code, device, input.bytes, inputBytes, output.bytes, outputBytes, 0,
                                               &done, &ioStatus);
      ASSERT_NE(irp, nullptr);
      status = IoCallDriver(device, irp);
    }
    // Waiting on the completion event covers both immediate and pending completion.
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    StorePnpState(extension(), PnpState::Started);

    // Every failure is tagged with the iteration, group, command and status, which together with
    // the fixed seed is enough to reproduce it.
    SCOPED_TRACE(testing::Message() << "iteration " << iteration << " group " << block.group << " command "
                                    << block.command << " status " << std::hex << status);
    ASSERT_EQ(status, ioStatus.Status);
    // No byte past the reported count may change, including bytes inside the claimed output
    // length.
    ASSERT_TRUE(output.guardedFrom(ioStatus.Information)) << "bytes answered beyond the count";
    ASSERT_LE(ioStatus.Information, outputBytes);
    for (const GuardedBuffer& target : targets) ASSERT_TRUE(target.guardsIntact());
    const std::string violation = SettingsViolation(settings(), state());
    ASSERT_EQ(violation, "");
    // A refused request must leave the snapshot unchanged and must make no port call.
    if (NT_ERROR(status)) {
      ASSERT_TRUE(Snapshot() == before) << "a refused request changed the driver";
      ASSERT_EQ(ports.log, std::vector<std::string>{});
    }
    // Counts as dispatched only a request that answered with at least one byte.
    if (ioStatus.Information != 0) ++dispatched;
  }
  // Requires more than half of the 4000 iterations to have reached a command.
  EXPECT_GT(dispatched, 2000u) << "most blocks must reach their command for this to mean anything";

  // The client lets go of everything; nothing it caused stays allocated.
  ControlBlock release = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
  // Each of these six blocks is built by CommandBlock with its default fields and must succeed
  // before the leak checks run.
  EXPECT_EQ(Send(release).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapStatusBlock)).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock)).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::SetBufferSwitchEvent)).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::SetRateChangeEvent)).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::SetDeviceRemovedEvent)).status, STATUS_SUCCESS);
  // No shared pages created since the mark may still be alive.
  EXPECT_EQ(KiSharedPagesAliveSince(sharedPagesMark), 0u);
  for (ULONG tag : {kMdlTag, kEventObjectTag}) {
    EXPECT_EQ(pool_hooks::outstandingSince(start, tag).blocks, 0u) << pool_hooks::tagName(tag);
  }
}

}  // namespace
