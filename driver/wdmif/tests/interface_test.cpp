// The interface as the adapter obtains it from the loaded driver's child, and the notifications
// the running engine calls through it.

#include "driver/pnp/tests/plugged_device.h"
#include "formats/interface_ids.h"

namespace {

using InterfaceTest = PluggedDeviceTest;

// Every query answered with success takes a reference, which this test gives back.
TEST_F(InterfaceTest, QueryChecksTypeVersionAndSize) {
  Plug();
  // Any GUID other than the driver's interface type will do; its only role is to differ.
  constexpr GUID kOtherType = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  constexpr USHORT kOurs = sizeof(UsbAudioInterface);
  struct Case {
    const char* what;
    GUID type;
    USHORT size;
    USHORT version;
    NTSTATUS status;
  };
  // Sizes are compared with sizeof(UsbAudioInterface): smaller fails, while equal or larger
  // succeeds and writes only our size.
  const Case cases[] = {
      {"the 32-bit record's size is too small for ours", GUID_PELLOX_USBAUDIO_INTERFACE, 36, 1, STATUS_INVALID_PARAMETER},
      {"one byte short", GUID_PELLOX_USBAUDIO_INTERFACE, kOurs - 1, 1, STATUS_INVALID_PARAMETER},
      {"exactly ours", GUID_PELLOX_USBAUDIO_INTERFACE, kOurs, 1, STATUS_SUCCESS},
      {"larger than ours", GUID_PELLOX_USBAUDIO_INTERFACE, kOurs + 8, 1, STATUS_SUCCESS},
      {"version 0 keeps the request's status", GUID_PELLOX_USBAUDIO_INTERFACE, kOurs, 0, STATUS_NOT_SUPPORTED},
      {"another type goes to the parent's stack, which has none", kOtherType, kOurs, 1, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct {
      UsbAudioInterface record;
      uint8_t spare[8];
    } answer;
    // Filling with 0xAB makes any byte the driver writes visible, both in the record and in the
    // spare bytes after it.
    std::memset(&answer, 0xAB, sizeof answer);
    EXPECT_EQ(SendInterfaceQuery(childPdo(), c.type, c.size, c.version, &answer), c.status);
    if (!NT_SUCCESS(c.status)) {
      // A failed query must leave the record untouched, including its Size word.
      EXPECT_EQ(answer.record.Size, 0xABAB) << "nothing written";
      continue;
    }
    EXPECT_EQ(answer.record.Size, kOurs);
    EXPECT_EQ(answer.record.Version, 1);
    EXPECT_EQ(answer.record.childIndex, 1u);
    EXPECT_EQ(answer.record.initialRate, 48000u);
    EXPECT_EQ(answer.spare[0], 0xAB) << "nothing written past our record";
    // Each successful query took a reference; giving it back here keeps the count balanced for the
    // removal check at the end.
    answer.record.InterfaceDereference(answer.record.Context);
  }
  EXPECT_EQ(SafelyRemove(), STATUS_SUCCESS) << "only the adapter's reference was left, and it let go";
  FinishRemoval();
}

TEST_F(InterfaceTest, NotificationsRunEveryTwoHundredFiftySixFramesInBothDirections) {
  Plug();
  testAdapter.RegisterNotifications();
  testAdapter.ResetCounts();
  // 256 ms at 48 kHz: 12288 frames each way, 48 notification periods.
  Advance(std::chrono::milliseconds(256));
  for (const auto* calls : {testAdapter.playbackCalls, testAdapter.captureCalls}) {
    EXPECT_EQ(calls[0].load(), calls[1].load()) << "both entries of a direction are called together";
    // The range 46 to 49 allows some slack around the nominal 48 periods at the edges of the
    // window.
    EXPECT_GE(calls[0].load(), 46u);
    EXPECT_LE(calls[0].load(), 49u);
  }
  // Notified raises this flag whenever it runs at any level other than dispatch.
  EXPECT_FALSE(testAdapter.calledOffDispatch) << "called from the completion path only";

  // Withdrawn registrations are not called any more.
  for (int32_t m2 : {0, 6}) {
    // A zero routine and context for direction 0, entries 0 and 6, withdraws both playback
    // registrations; the capture ones stay.
    DispatchMessage withdraw{0, 0, m2, 0, 0, 0, 0};
    testAdapter.Send(MSG_REGISTER_NOTIFY, withdraw);
  }
  testAdapter.ResetCounts();
  Advance(std::chrono::milliseconds(64));
  EXPECT_EQ(testAdapter.playbackCalls[0].load(), 0u);
  // Capture was not withdrawn, so its count keeps rising while playback stays at zero.
  EXPECT_GT(testAdapter.captureCalls[0].load(), 0u);
}

}  // namespace
