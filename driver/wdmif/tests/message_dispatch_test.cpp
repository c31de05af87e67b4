// MessageDispatch on a started audio object with recording ports: each message type's effect on
// the device state, what the USB side saw, and what the adapter gets back in its message.

#include "driver/wdmif/message_dispatch.h"

#include <vector>

#include "driver/protocol/tests/control_device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/trace_capture.h"

namespace {

// Provides helpers over the fixture's started device: send a message, read a channel mask and
// search the recorded USB port log.
class MessageDispatchTest : public ControlDeviceTest {
 protected:
  // The message is passed by value, so each call returns the words as the driver left them and the
  // caller's copy stays unchanged.
  DispatchMessage Dispatch(uint32_t type, DispatchMessage message) {
    MessageDispatch(&extension(), type, &message);
    return message;
  }
  uint32_t Mask(uint32_t owner, uint32_t direction) { return state().channelMasks().word(owner, direction); }
  // Matches by prefix (rfind at position 0), so "rate" finds any logged line that begins with it.
  bool Has(std::string_view request) {
    for (const std::string& line : ports.log) {
      if (line.rfind(request, 0) == 0) return true;
    }
    return false;
  }
};

// Word by word: the record has padding between m2 and m3.
bool SameWords(const DispatchMessage& a, const DispatchMessage& b) {
  return a.m0 == b.m0 && a.m1 == b.m1 && a.m2 == b.m2 && a.m3 == b.m3 && a.m4 == b.m4 && a.m5 == b.m5 && a.m6 == b.m6;
}

// m6 always starts at 0, so cases that do not set a status expect m6 to be 0.
DispatchMessage Message(int32_t m0, int32_t m1, int32_t m2, intptr_t m3, intptr_t m4 = 0, int32_t m5 = 0) {
  return DispatchMessage{m0, m1, m2, m3, m4, m5, 0};
}

TEST_F(MessageDispatchTest, ChannelMessagesAddressOwnerZeroByPairAndOwnerOneByKindNine) {
  struct Case {
    const char* what;
    DispatchMessage message;
    uint32_t owner;
    uint32_t direction;
    uint32_t mask;
  };
  // Owner A uses pairs: m1 = 1 with count 2 gives channels 2 and 3, which is mask 0b1100. Owner B
  // counts from channel 0, and 1000 is clamped to 32, which fills the mask.
  const Case cases[] = {
      {"pair 1 of owner 0, playback", Message(0, 1, 0, 2), OWNER_WDM_A, DIRECTION_PLAYBACK, 0b1100},
      {"pair 0 of owner 0, capture", Message(1, 0, 0, 2), OWNER_WDM_A, DIRECTION_CAPTURE, 0b11},
      {"one channel of owner 1, playback", Message(0, kDeviceKindOwnerB, 0, 1), OWNER_WDM_B, DIRECTION_PLAYBACK, 0b1},
      {"a count past every channel stops at the mask's end", Message(1, kDeviceKindOwnerB, 0, 1000), OWNER_WDM_B,
       DIRECTION_CAPTURE, 0xFFFFFFFF},
      {"a negative pair starts nothing", Message(0, -1, 0, 2), OWNER_WDM_A, DIRECTION_PLAYBACK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dispatch(MSG_START_CHANNELS, c.message);
    EXPECT_EQ(Mask(c.owner, c.direction), c.mask);
    // Each case stops its own channels, so the mask is back to zero before the next case starts.
    Dispatch(MSG_STOP_CHANNELS, c.message);
    EXPECT_EQ(Mask(c.owner, c.direction), 0u);
  }
}

TEST_F(MessageDispatchTest, KindNineChannelMessagesSignalTheRateChangeEvent) {
  HANDLE event = client->handles().createEvent(false, false);
  {
    CurrentProcessScope inClient{client};
    // The event slot is set from inside the client process that created the handle.
    ASSERT_EQ(state().events().SetEventSlot(EventSlot::RateChange, event), STATUS_SUCCESS);
  }
  Dispatch(MSG_START_CHANNELS, Message(0, kDeviceKindOwnerB, 0, 2));
  Dispatch(MSG_STOP_CHANNELS, Message(0, kDeviceKindOwnerB, 0, 2));
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 2));
  // Only the two owner-B messages signal the event; the owner-A start does not.
  EXPECT_EQ(SetsOf(event), 2u);
}

TEST_F(MessageDispatchTest, StopWithDirectionFourOnlyClearsThePeriodProgress) {
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 2));
  ports.forget();
  // Direction 4 with count 0 goes down the period-progress branch, not the channel loop.
  Dispatch(MSG_STOP_CHANNELS, Message(4, 0, 0, 0));
  EXPECT_EQ(ports.log, std::vector<std::string>{"clear progress"});
  // The mask 0b11 from the earlier start is still set, which shows no channel was stopped.
  EXPECT_EQ(Mask(OWNER_WDM_A, DIRECTION_PLAYBACK), 0b11u);
}

TEST_F(MessageDispatchTest, StreamFormatKeepsTheRateWhileChannelsRunAndChangesItWhenIdle) {
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 2));
  ports.forget();
  // The rate in force with channels running takes the skip path in SetStreamFormat, so no USB
  // request is made.
  DispatchMessage same = Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 48000, 2, 32, 1));
  EXPECT_EQ(same.m6, STATUS_SUCCESS);
  EXPECT_TRUE(ports.log.empty()) << "no USB request for the rate in force";
  EXPECT_EQ(state().pendingFormat(), 0) << "the format word is kept only with a rate change";

  // A different rate while channels run is refused; the rate stays and no rate request reaches the
  // device.
  DispatchMessage other = Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 44100, 2, 32, 1));
  EXPECT_EQ(other.m6, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(state().statusBlock()->rateChangeRefused, 1u);
  EXPECT_EQ(state().currentRate(), 48000u);
  EXPECT_FALSE(Has("rate"));

  Dispatch(MSG_STOP_CHANNELS, Message(0, 0, 0, 2));
  // Once channels are stopped the same request succeeds, and pendingFormat then matches this
  // message's m4 of 1.
  DispatchMessage idle = Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 44100, 2, 32, 1));
  EXPECT_EQ(idle.m6, STATUS_SUCCESS);
  EXPECT_EQ(state().currentRate(), 44100u);
  EXPECT_EQ(state().pendingFormat(), 1);
  EXPECT_TRUE(Has("rate out 44100"));

  // A rate the device does not have is refused, not reported as set.
  DispatchMessage unsupported = Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 12345, 2, 32, 0));
  // The failure status from SetSampleRate is passed through unchanged, and the current rate stays
  // 44100.
  EXPECT_EQ(unsupported.m6, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(state().currentRate(), 44100u);
}

TEST_F(MessageDispatchTest, ForcedRateRestartsStreamingEvenAtTheSameRate) {
  ports.forget();
  // Forcing the rate in force still stops and restarts streaming, which SetStreamFormat would not
  // do.
  Dispatch(MSG_FORCE_SAMPLE_RATE, Message(48000, 0, 0, 0));
  EXPECT_TRUE(Has("stop"));
  EXPECT_TRUE(Has("start"));
  Dispatch(MSG_FORCE_SAMPLE_RATE, Message(96000, 0, 0, 0));
  EXPECT_EQ(state().currentRate(), 96000u);
}

TEST_F(MessageDispatchTest, QueriesAnswerInTheirWords) {
  struct Case {
    uint32_t type;
    DispatchMessage expected;
  };
  // Every word starts at -1, so any word an answer writes shows up against the blank.
  const DispatchMessage blank = Message(-1, -1, -1, -1, -1, -1);
  const Case cases[] = {
      {MSG_GET_SAMPLE_RATE, DispatchMessage{-1, 48000, -1, -1, -1, -1, 0}},
      {MSG_GET_BUFFER_FRAMES, DispatchMessage{256, -1, -1, -1, -1, -1, 0}},
      {MSG_GET_ZERO, DispatchMessage{-1, -1, 0, -1, -1, -1, 0}},
      {MSG_GET_CHANNEL_COUNTS, DispatchMessage{2, 2, -1, -1, -1, -1, 0}},
      {MSG_GET_SAMPLE_BITS, DispatchMessage{32, 32, -1, -1, -1, -1, 0}},
      {MSG_NONE, blank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // m6 is compared too; it is 0 in the blank and no query writes it.
    const DispatchMessage answer = Dispatch(c.type, blank);
    EXPECT_TRUE(SameWords(answer, c.expected));
  }
}

TEST_F(MessageDispatchTest, FirstCallIsTakenOnce) {
  // The first call takes the flag and the second finds it already taken, whatever m0 is.
  EXPECT_EQ(Dispatch(MSG_TAKE_FIRST_CALL, Message(7, 0, 0, 0)).m0, 1);
  EXPECT_EQ(Dispatch(MSG_TAKE_FIRST_CALL, Message(7, 0, 0, 0)).m0, 0);
}

TEST_F(MessageDispatchTest, UnlistedTypesOnlyPrint) {
  TraceCapture trace;
  // These types are not in IsKnownType's list: they are traced, the message keeps every word and
  // no USB request is made.
  for (uint32_t type : {9u, 25u, 7u}) {
    const DispatchMessage before = Message(1, 2, 3, 4, 5, 6);
    const DispatchMessage after = Dispatch(type, before);
    EXPECT_TRUE(SameWords(before, after));
  }
  EXPECT_EQ(trace.lines(), (std::vector<std::string>{"No address in MessageDisPatch 9", "No address in MessageDisPatch 25",
                                                      "No address in MessageDisPatch 7"}));
  EXPECT_TRUE(ports.log.empty());
}

TEST_F(MessageDispatchTest, RingsAndRegistrationsGoToTheirTableEntries) {
  KernelRingHeader ring{};
  // Direction 1, owner A, pair 0, count 2 installs owner A capture channels 0 and 1.
  Dispatch(MSG_SET_CHANNEL_RING, Message(1, 0, 0, 2, reinterpret_cast<intptr_t>(&ring)));
  // Owner B counts from channel 0, so a count of 1 installs only playback channel 0.
  Dispatch(MSG_SET_CHANNEL_RING, Message(0, kDeviceKindOwnerB, 0, 1, reinterpret_cast<intptr_t>(&ring)));
  for (size_t index = 0; index < kRingTableEntries; ++index) {
    SCOPED_TRACE(index);
    // Owner 0 capture channels 0 and 1, owner 1 playback channel 0.
    const bool installed = index == RingTableIndex(0, 1, 0) || index == RingTableIndex(0, 1, 1) ||
                           index == RingTableIndex(1, 0, 0);
    EXPECT_EQ(state().rings().wdmHeader(index), installed ? &ring : nullptr);
  }
  // m4 = 0 withdraws owner A's entries only; owner B's ring stays installed.
  Dispatch(MSG_SET_CHANNEL_RING, Message(1, 0, 0, 2, 0));
  EXPECT_EQ(state().rings().wdmHeader(RingTableIndex(0, 1, 0)), nullptr);
  EXPECT_EQ(state().rings().wdmHeader(RingTableIndex(1, 0, 0)), &ring);

  Dispatch(MSG_STORE_PAIR, Message(3, 11, 12, 0));
  Dispatch(MSG_STORE_PAIR, Message(16, 13, 14, 0));
  // Slot 3 holds m1 and m2 of the first store.
  EXPECT_EQ(audio->storedPairs[3].first, 11);
  EXPECT_EQ(audio->storedPairs[3].second, 12);
}

// Registered routines are what the completion path calls; an empty context withdraws one.
TEST_F(MessageDispatchTest, RegisteredNotificationsAreCalledWithTheirContext) {
  // NotificationRoutine is a plain function pointer, so the lambda cannot capture; it reaches the
  // call list through a static instead.
  static std::vector<std::pair<int32_t, int32_t>> calls;
  calls.clear();
  const NotificationRoutine routine = [](int32_t m0, int32_t m2, void* context) {
    calls.emplace_back(m0, m2);
    EXPECT_EQ(context, &calls);
  };
  for (int32_t m2 : {0, 6}) {
    Dispatch(MSG_REGISTER_NOTIFY, Message(0, 0, m2, reinterpret_cast<intptr_t>(routine), reinterpret_cast<intptr_t>(&calls)));
  }
  Dispatch(MSG_REGISTER_NOTIFY, Message(1, 0, 2, reinterpret_cast<intptr_t>(routine), reinterpret_cast<intptr_t>(&calls)));
  // Playback runs its entries in registration order (0 then 6), then capture runs entry 2, which
  // gives the expected sequence.
  state().notifications().PlaybackFramesSent();
  state().notifications().CaptureFramesReceived();
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 6}, {1, 2}}));

  // A null context withdraws playback entry 6 even though a routine is given; entry 0 keeps being
  // called.
  Dispatch(MSG_REGISTER_NOTIFY, Message(0, 0, 6, reinterpret_cast<intptr_t>(routine), 0));
  calls.clear();
  state().notifications().PlaybackFramesSent();
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
}

// Above passive level the control lock cannot be taken: only the answers that read no state.
TEST_F(MessageDispatchTest, AtDispatchLevelOnlyConstantAnswersAreGiven) {
  TraceCapture trace;
  // The IRQL is raised on this thread so that MessageDispatch sees dispatch level.
  const KIRQL old = KeRaiseIrqlToDpcLevel();
  const DispatchMessage counts = Dispatch(MSG_GET_CHANNEL_COUNTS, Message(0, 0, 0, 0));
  const DispatchMessage format = Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 44100, 2, 32));
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 2));
  KeLowerIrql(old);
  EXPECT_EQ(counts.m0, 2);
  EXPECT_EQ(format.m6, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Mask(OWNER_WDM_A, DIRECTION_PLAYBACK), 0u);
  EXPECT_EQ(state().currentRate(), 48000u);
  // Two lines are traced, one for the format message and one for the start; the constant answer
  // traces nothing.
  EXPECT_EQ(trace.count("needs passive level"), 2u);
}

// After a stop the adapter's context still names the device, which has no audio object.
TEST_F(MessageDispatchTest, WithoutAnAudioObjectMessagesFindNothing) {
  {
    // The audio object is cleared under the control lock, the same lock Dispatch uses to read it.
    ControlLockScope locked(extension());
    extension().audio = nullptr;
  }
  // The frame query writes 0 even though m0 started at -1.
  EXPECT_EQ(Dispatch(MSG_GET_BUFFER_FRAMES, Message(-1, 0, 0, 0)).m0, 0);
  EXPECT_EQ(Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 44100, 0, 0)).m6, STATUS_INVALID_DEVICE_REQUEST);
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 2));
  EXPECT_EQ(Mask(OWNER_WDM_A, DIRECTION_PLAYBACK), 0u);
  // Constant answers need no audio object, so sample bits are still answered.
  EXPECT_EQ(Dispatch(MSG_GET_SAMPLE_BITS, Message(0, 0, 0, 0)).m0, 32);
}

// After a surprise removal nothing may start streaming again; withdrawals still work.
TEST_F(MessageDispatchTest, AfterSurpriseRemovalOnlyWithdrawalsTakeEffect) {
  KernelRingHeader ring{};
  Dispatch(MSG_SET_CHANNEL_RING, Message(0, 0, 0, 2, reinterpret_cast<intptr_t>(&ring)));
  // Before removal, one playback channel of owner A starts, which gives mask 0b1.
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 0, 1));
  StorePnpState(extension(), PnpState::SurpriseRemoved);
  ports.forget();
  Dispatch(MSG_START_CHANNELS, Message(0, 0, 1, 2));
  EXPECT_EQ(Dispatch(MSG_SET_STREAM_FORMAT, Message(0, 48000, 0, 0)).m6, STATUS_INVALID_DEVICE_REQUEST);
  Dispatch(MSG_FORCE_SAMPLE_RATE, Message(48000, 0, 0, 0));
  // After removal neither the start, the format change nor the forced rate took effect: the mask
  // is unchanged and no USB request was made.
  EXPECT_EQ(Mask(OWNER_WDM_A, DIRECTION_PLAYBACK), 0b1u);
  EXPECT_TRUE(ports.log.empty());

  // Stopping and withdrawing the ring still work after removal.
  Dispatch(MSG_STOP_CHANNELS, Message(0, 0, 0, 2));
  Dispatch(MSG_SET_CHANNEL_RING, Message(0, 0, 0, 2, 0));
  EXPECT_EQ(Mask(OWNER_WDM_A, DIRECTION_PLAYBACK), 0u);
  EXPECT_EQ(state().rings().wdmHeader(0), nullptr);
  // The PnP state is put back to Started for the rest of the fixture.
  StorePnpState(extension(), PnpState::Started);
}

}  // namespace
