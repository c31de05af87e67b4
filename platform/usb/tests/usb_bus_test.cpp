// The bus driver's URB handling against the virtual device: what it refuses before the device
// sees anything, how refusals by the device come back, and how pipes follow the configuration.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/usb/tests/bus_test_support.h"

using namespace bus_test;

namespace {

// Each case names itself, changes one thing in an otherwise valid two-packet isochronous URB, and
// gives the USBD status the bus must write into that URB's header.
struct InvalidTransferCase {
  const char* what;
  std::function<void(_URB_ISOCH_TRANSFER&)> spoil;
  USBD_STATUS status;
};

// gtest prints a parameter through this overload, so a failing instance is reported by its `what`
// text instead of a dump of the struct's bytes.
void PrintTo(const InvalidTransferCase& c, std::ostream* os) { *os << c.what; }

class InvalidTransfers : public UsbBusTest, public ::testing::WithParamInterface<InvalidTransferCase> {};

// Two packets of 294 bytes into a 588-byte buffer, each spoiled one way.
TEST_P(InvalidTransfers, AreRefusedAtOnceWithoutReachingTheSchedule) {
  const InvalidTransferCase c = GetParam();
  StreamingPipes pipes = startStreaming(48000);
  // The storage is zeroed and sized by GET_ISO_URB_SIZE(2), so fields the test never sets
  // (UrbLink, StartFrame, packet 0's Offset) start at zero, and only the case's change makes the
  // request invalid.
  alignas(URB) uint8_t bytes[GET_ISO_URB_SIZE(2)] = {};
  // 588 bytes is 2 × 294, one 294-byte packet each.
  uint8_t buffer[588];
  _URB_ISOCH_TRANSFER& urb = reinterpret_cast<URB*>(bytes)->UrbIsochronousTransfer;
  // Length covers the whole block; the "length short of its packets" case takes one byte off it.
  urb.Hdr.Length = sizeof bytes;
  urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  urb.PipeHandle = pipes.capture;
  // The ASAP flag is part of the valid baseline; the "fixed start frame" case drops it and leaves
  // only the direction bit.
  urb.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
  urb.TransferBuffer = buffer;
  urb.TransferBufferLength = sizeof buffer;
  urb.NumberOfPackets = 2;
  // Packet 0 keeps Offset 0 and packet 1 starts at 294, so offsets rise and both packets fit the
  // 588-byte buffer; the offset cases break exactly this.
  urb.IsoPacket[1].Offset = 294;
  c.spoil(urb);

  // Both layers are checked: submitUrb's NTSTATUS is always STATUS_INVALID_PARAMETER here, while
  // the USBD status in the header tells a bad request apart from a bad pipe handle.
  EXPECT_EQ(submitUrb(pdo(), reinterpret_cast<URB*>(bytes)), STATUS_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(urb.Hdr.Status, c.status) << c.what;
  // Three frames pass with the capture endpoint still showing no missed frames, which the test
  // takes as proof that the refused URB never reached the schedule.
  advanceFrames(3);
  EXPECT_EQ(controller().missedFrames(kCaptureEndpoint), 0u) << c.what << ": the stream never started";
}

// Only this variable's address is used, as a pipe handle the bus never issued; its value is never
// read.
int32_t unrelated;

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidTransfers,
    ::testing::Values(
        InvalidTransferCase{"length short of its packets", [](auto& u) { u.Hdr.Length = GET_ISO_URB_SIZE(2) - 1; },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"no packets", [](auto& u) { u.NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"more packets than a request carries", [](auto& u) { u.NumberOfPackets = 256; },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"offsets going back",
                            [](auto& u) {
                              // Packet 0 at 294 and packet 1 at 100 make the offsets decrease from
                              // one packet to the next.
                              u.IsoPacket[0].Offset = 294;
                              u.IsoPacket[1].Offset = 100;
                            },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"packet past the buffer", [](auto& u) { u.IsoPacket[1].Offset = 589; },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"no buffer", [](auto& u) { u.TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"chained request", [](auto& u) { u.UrbLink = reinterpret_cast<URB*>(&u); },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"fixed start frame", [](auto& u) { u.TransferFlags = USBD_TRANSFER_DIRECTION_IN; },
                            USBD_STATUS_INVALID_PARAMETER},
        InvalidTransferCase{"handle the bus never gave", [](auto& u) { u.PipeHandle = &unrelated; },
                            USBD_STATUS_INVALID_PIPE_HANDLE},
        InvalidTransferCase{"null handle", [](auto& u) { u.PipeHandle = nullptr; }, USBD_STATUS_INVALID_PIPE_HANDLE}));

class BusRequests : public UsbBusTest {};

TEST_F(BusRequests, ReportRefusalsAndUnknownRequestsInBothStatuses) {
  configure();
  // The same four bytes are sent both times; the later sampleRate check reads back the effect of
  // the request that was accepted.
  uint8_t data[4] = {0x80, 0xBB, 0x00, 0x00};
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0x01,
                        USB_AUDIO_SET_CUR, 0x0100, kCaptureEndpoint, data, nullptr, sizeof data, nullptr);
  // The device refuses the next class request: the first submission comes back STATUS_UNSUCCESSFUL
  // with a stall status, and resubmitting the same URB unchanged then succeeds.
  device.failClassRequests(1);
  EXPECT_EQ(submitUrb(pdo(), &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(submitUrb(pdo(), &urb), STATUS_SUCCESS);
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), 48000u);

  // A function code outside the URB_FUNCTION_* set; the bus must return STATUS_INVALID_PARAMETER
  // and also mark the header with USBD_STATUS_INVALID_URB_FUNCTION.
  urb.UrbHeader.Function = 0x0099;
  EXPECT_EQ(submitUrb(pdo(), &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  // A null URB has no header to write a status into, so only the returned status is checked.
  EXPECT_EQ(submitUrb(pdo(), nullptr), STATUS_INVALID_PARAMETER);

  IO_STATUS_BLOCK result{};
  // An internal control code other than submit-URB (the TRUE_B argument makes it internal) must be
  // refused as an unknown device request.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB + 4, pdo(), nullptr, 0, nullptr, 0, TRUE_B,
                                           nullptr, &result);
  EXPECT_EQ(IoCallDriver(pdo(), irp), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(BusRequests, ResetPipeClearsTheEndpointOfAnOpenPipeOnly) {
  StreamingPipes pipes = startStreaming(48000);
  URB urb{};
  urb.UrbPipeRequest.Hdr = {sizeof(_URB_PIPE_REQUEST), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0};
  urb.UrbPipeRequest.PipeHandle = pipes.capture;
  // The log is cleared first, so the single entry checked below can only come from the reset.
  device.clearControlLog();
  EXPECT_EQ(submitUrb(pdo(), &urb), STATUS_SUCCESS);
  std::vector<ControlTransferRecord> log = device.controlLog();
  // The reset must produce exactly one control transfer: a standard CLEAR_FEATURE(ENDPOINT_STALL)
  // addressed to the capture endpoint.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, USB_REQUEST_RECIPIENT_ENDPOINT);
  EXPECT_EQ(log[0].setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(log[0].setup.wValue, USB_FEATURE_ENDPOINT_STALL);
  EXPECT_EQ(log[0].setup.wIndex, kCaptureEndpoint);

  // Selecting alternate setting 0 closes the capture pipe, so resubmitting the same reset URB must
  // fail with an invalid-pipe-handle status.
  ASSERT_EQ(selectInterface(configurationHandle, kCaptureInterface, 0), STATUS_SUCCESS);
  EXPECT_EQ(submitUrb(pdo(), &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// A pipe lives as long as the alternate setting or configuration that opened it, and only changes
// when the device accepted the change.
TEST_F(BusRequests, PipesCloseWithTheirAlternateSettingAndAbortWhatIsQueued) {
  StreamingPipes pipes = startStreaming(48000);
  IsoStream capture(pdo(), pipes.capture, true, 4, 1, 294);
  capture.submitAll();
  advanceFrames(3);

  // The device refuses the next SET_INTERFACE. The failed select must leave the old alternate
  // setting and its pipe untouched, so the four queued requests keep completing and being
  // requeued.
  device.failSetInterface(1);
  EXPECT_EQ(selectInterface(configurationHandle, kCaptureInterface, 0), STATUS_UNSUCCESSFUL);
  advanceFrames(2);
  EXPECT_EQ(capture.inFlight, 4u) << "a refused alternate setting keeps the pipe streaming";
  EXPECT_EQ(capture.completions.size(), 5u);

  // Once the change is accepted, the four requests still queued are aborted. That makes 5 earlier
  // completions plus 4 aborted ones, 9 in all.
  ASSERT_EQ(selectInterface(configurationHandle, kCaptureInterface, 0), STATUS_SUCCESS);
  EXPECT_EQ(device.alternateSetting(kCaptureInterface), 0);
  EXPECT_EQ(capture.inFlight, 0u);
  ASSERT_EQ(capture.completions.size(), 9u);
  for (size_t i = 5; i < 9; ++i) {
    EXPECT_EQ(capture.completions[i].status, STATUS_CANCELLED);
    EXPECT_EQ(capture.completions[i].urbStatus, USBD_STATUS_CANCELED);
    // The packet status shows the hardware never touched the aborted packets.
    EXPECT_EQ(capture.completions[i].packets[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    EXPECT_FALSE(capture.completions[i].cancelFlag) << "aborted by the bus, not cancelled by its owner";
  }
  EXPECT_EQ(controller().counters().transfersCancelled, 4u);

  // A stream on the closed handle completes at once, before any frame advances, with an
  // invalid-pipe-handle status.
  IsoStream stale(pdo(), pipes.capture, true, 1, 1, 294);
  stale.submitAll();
  ASSERT_EQ(stale.completions.size(), 1u);
  EXPECT_EQ(stale.completions[0].urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);

  // An unconfigure request is a select-configuration of UNCONFIGURE_REQUEST_SIZE bytes with a null
  // descriptor. It also closes the playback pipe and invalidates configurationHandle.
  alignas(URB) uint8_t unconfigure[UNCONFIGURE_REQUEST_SIZE] = {};
  UsbBuildSelectConfigurationRequest(reinterpret_cast<URB*>(unconfigure), sizeof unconfigure, nullptr);
  EXPECT_EQ(submitUrb(pdo(), reinterpret_cast<URB*>(unconfigure)), STATUS_SUCCESS);
  EXPECT_FALSE(device.configured());
  IsoStream playback(pdo(), pipes.playback, false, 1, 1, 288);
  playback.submitAll();
  EXPECT_EQ(playback.completions[0].urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(selectInterface(configurationHandle, kPlaybackInterface, 2), STATUS_INVALID_PARAMETER)
      << "the configuration handle went with the configuration";
}

// The identifiers Plug and Play asks the PDO for: one string, or a list ended by an empty one.
TEST_F(BusRequests, NameTheDeviceForPlugAndPlayFromItsDescriptor) {
  // The IRP's status and Information are preset before the call, so a minor function the bus
  // leaves alone comes back with exactly these values. The IO_STATUS_BLOCK returned is the one
  // filled when the IRP completes.
  auto send = [&](UCHAR minor, BUS_QUERY_ID_TYPE type) {
    IO_STATUS_BLOCK result{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo(), nullptr, 0, nullptr, nullptr, &result);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0x5A;
    // The PDO's driver reads the next stack location, because IoCallDriver moves the IRP onto it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    next->Parameters.QueryId.IdType = type;
    IoCallDriver(pdo(), irp);
    return result;
  };
  using Ids = std::vector<std::u16string>;
  // Information holds a pool buffer of wide strings that the caller owns and frees. Device and
  // instance IDs are read as one string; the other types are walked string by string until an
  // empty one.
  auto ids = [&](BUS_QUERY_ID_TYPE type) {
    IO_STATUS_BLOCK result = send(IRP_MN_QUERY_ID, type);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    Ids answer;
    auto* text = reinterpret_cast<WCHAR*>(result.Information);
    // Each step skips the string just read plus its terminator; for the instance ID "1" the loop
    // stops after one string.
    for (const WCHAR* id = text; *id != 0; id += answer.back().size() + 1) {
      answer.emplace_back(id);
      if (type == BusQueryDeviceID || type == BusQueryInstanceID) break;
    }
    ExFreePool(text);
    return answer;
  };
  EXPECT_EQ(ids(BusQueryDeviceID), Ids{u"USB\\VID_7A5C&PID_0202"});
  EXPECT_EQ(ids(BusQueryHardwareIDs), (Ids{u"USB\\VID_7A5C&PID_0202&REV_0100", u"USB\\VID_7A5C&PID_0202"}));
  EXPECT_EQ(ids(BusQueryCompatibleIDs),
            (Ids{u"USB\\Class_00&SubClass_00&Prot_00", u"USB\\Class_00&SubClass_00", u"USB\\Class_00"}));
  EXPECT_EQ(ids(BusQueryInstanceID), Ids{u"1"});

  // Container ID queries and device-relation queries go unanswered, so the preset status and
  // Information must survive.
  for (auto [minor, type] : {std::pair{IRP_MN_QUERY_ID, BusQueryContainerID},
                             std::pair{IRP_MN_QUERY_DEVICE_RELATIONS, BusQueryDeviceID}}) {
    IO_STATUS_BLOCK untouched = send(minor, type);
    EXPECT_EQ(untouched.Status, STATUS_NOT_SUPPORTED) << "what the bus does not answer keeps its status";
    EXPECT_EQ(untouched.Information, 0x5Au) << "and what a driver above put there";
  }
  EXPECT_EQ(send(IRP_MN_START_DEVICE, BusQueryDeviceID).Status, STATUS_SUCCESS);
}

}  // namespace
