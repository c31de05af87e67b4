/*
 * Tests device interfaces on a two-device stack: the form of symbolic links, which interfaces are
 * listed, refusal of bad registrations, and opening a link as a file that carries requests to the
 * top of the stack. The fixture's dispatch records each request's device index, major function,
 * file object, file name and requestor mode in seen. It completes create requests inline with
 * createStatus, answers device controls through deviceControl, and completes everything else with
 * success. TearDown removes the PDO's interfaces before the base TearDown runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/file_io.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr GUID kClassA = {0x4684029A, 0xFC7A, 0x4889, {0x8B, 0xDC, 0xF9, 0xA1, 0x85, 0x7F, 0xB2, 0x4A}};
constexpr GUID kClassB = {0xBCED877D, 0x409B, 0x4DD1, {0x8C, 0xD7, 0x48, 0x2E, 0x82, 0x66, 0x84, 0xAD}};
// A METHOD_BUFFERED code; it is the kind of code the control path forwards to the driver.
constexpr ULONG kBufferedCode = CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Keeps the low byte of each UTF-16 unit; Length is in bytes, so it is divided by sizeof(WCHAR).
std::string narrow(const UNICODE_STRING& text) {
  std::string result;
  for (size_t i = 0; i < text.Length / sizeof(WCHAR); ++i) result += static_cast<char>(text.Buffer[i]);
  return result;
}

struct SeenRequest {
  int device;
  UCHAR major;
  PFILE_OBJECT file;
  std::string fileName;
  KPROCESSOR_MODE mode;
};

// A PDO (device 0) with a function device on top (device 1) that records every request.
class DeviceInterfaceTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    stack.dispatch = [this](int index, PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
      PFILE_OBJECT file = location->FileObject;
      seen.push_back({index, location->MajorFunction, file, file != nullptr ? narrow(file->FileName) : "",
                      irp->RequestorMode});
      // Only a create can be made to fail through createStatus; other majors succeed unless
      // deviceControl says otherwise.
      NTSTATUS status = location->MajorFunction == IRP_MJ_CREATE ? createStatus : STATUS_SUCCESS;
      irp->IoStatus.Information = 0;
      if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) status = deviceControl(irp, location);
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    };
  }
  void TearDown() override {
    KiRemoveDeviceInterfaces(pdo());
    PoolCheckedTest::TearDown();
  }

  // Answers in place: every input byte plus one, and the first input byte as the byte count.
  NTSTATUS deviceControl(PIRP irp, PIO_STACK_LOCATION location) {
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG length = location->Parameters.DeviceIoControl.InputBufferLength;
    for (ULONG i = 0; i < length; ++i) ++buffer[i];
    // After the increment buffer[0] is the first input byte plus one, so subtracting 1 reports the
    // original byte; input {5, ...} reports 5 bytes.
    irp->IoStatus.Information = length != 0 ? buffer[0] - 1u : 0;
    return STATUS_SUCCESS;
  }

  PDEVICE_OBJECT pdo() const { return stack.device(0); }

  // Registers on the PDO, enables the interface when asked, and returns the link as narrow text
  // after freeing the UNICODE_STRING.
  std::string registerInterface(const GUID& interfaceClass, const WCHAR* reference, bool enable) {
    UNICODE_STRING referenceString;
    RtlInitUnicodeString(&referenceString, reference);
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo(), &interfaceClass, reference != nullptr ? &referenceString : nullptr,
                                        &link),
              STATUS_SUCCESS);
    if (enable) {
      EXPECT_EQ(IoSetDeviceInterfaceState(&link, 1), STATUS_SUCCESS);
    }
    std::string text = narrow(link);
    RtlFreeUnicodeString(&link);
    return text;
  }

  // Device 0 is the PDO and device 1 the function device on top of it.
  DeviceStack stack{2};
  std::vector<SeenRequest> seen;
  NTSTATUS createStatus = STATUS_SUCCESS;
};

TEST_F(DeviceInterfaceTest, LinksNameTheBusTheInstanceTheClassAndTheReferenceString) {
  const std::string plain = registerInterface(kClassA, nullptr, false);
  const std::string withReference = registerInterface(kClassA, u"Wave", false);
  EXPECT_EQ(plain.rfind("\\\\?\\PELLOX#TESTSTACK#", 0), 0u) << plain;
  // and it ends with '#' and the lower-case class GUID in braces: 1 + 38 = 39 characters.
  EXPECT_EQ(plain.substr(plain.size() - 39), "#{4684029a-fc7a-4889-8bdc-f9a1857fb24a}");
  // A reference string is appended after a backslash.
  EXPECT_EQ(withReference, plain + "\\Wave");
  EXPECT_EQ(registerInterface(kClassA, nullptr, false), plain) << "registering again finds the same interface";
  EXPECT_NE(registerInterface(kClassB, nullptr, false), plain);
}

TEST_F(DeviceInterfaceTest, OnlyEnabledInterfacesOfTheClassAreListedInRegistrationOrder) {
  const std::string first = registerInterface(kClassA, u"One", true);
  const std::string disabled = registerInterface(kClassA, u"Two", false);
  const std::string third = registerInterface(kClassA, u"Three", true);
  registerInterface(kClassB, nullptr, true);
  // Only enabled interfaces of class A appear, in the order they were registered; the class B
  // interface does not.
  EXPECT_EQ(KiListDeviceInterfaces(kClassA), (std::vector<std::string>{first, third}));

  UNICODE_STRING link;
  std::u16string wide(first.begin(), first.end());
  // A counted string with byte lengths and no terminator still matches the registered link.
  link = UNICODE_STRING{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, 0), STATUS_SUCCESS);
  EXPECT_EQ(KiListDeviceInterfaces(kClassA), (std::vector<std::string>{third}));
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\\\?\\PELLOX#NONE#0001#{x}");
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, 1), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceInterfaceTest, BadRegistrationsAreRefused) {
  UNICODE_STRING link{};
  UNICODE_STRING withSeparator;
  RtlInitUnicodeString(&withSeparator, u"a\\b");
  // A reference string that contains a backslash is refused.
  EXPECT_EQ(IoRegisterDeviceInterface(pdo(), &kClassA, &withSeparator, &link), STATUS_INVALID_PARAMETER);
  int notADevice = 0;
  // A pointer that is not a device object is refused, and the output link is left with no buffer.
  EXPECT_EQ(IoRegisterDeviceInterface(reinterpret_cast<PDEVICE_OBJECT>(&notADevice), &kClassA, nullptr, &link),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(DeviceInterfaceTest, AFileTravelsCreateControlCleanupCloseThroughTheTopOfTheStack) {
  const std::string link = registerInterface(kClassA, u"Ctl", true);
  std::string upper = link;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(KiOpenDeviceInterfaceFile(upper, &file), STATUS_SUCCESS) << "links ignore letter case";
  // The file names the PDO the interface was registered on, even though its requests go to the top
  // device.
  EXPECT_EQ(file->DeviceObject, pdo());

  uint8_t block[8] = {5, 1, 2, 3, 4, 5, 6, 7};
  IO_STATUS_BLOCK ioStatus{};
  // One 8-byte block is both the input and the output buffer.
  ASSERT_EQ(KiDeviceIoControlFile(file, kBufferedCode, block, sizeof block, block, sizeof block, &ioStatus),
            STATUS_SUCCESS);
  EXPECT_EQ(ioStatus.Information, 5u);
  // The driver turned all 8 bytes into {6,2,3,4,5,6,7,8} and reported 5, so bytes 5 to 7 keep
  // their original values 5, 6 and 7.
  const uint8_t expected[8] = {6, 2, 3, 4, 5, 5, 6, 7};  // only the reported bytes come back
  EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);

  // Closing sends a cleanup and then a close.
  KiCloseFile(file);
  ASSERT_EQ(seen.size(), 4u);
  const UCHAR majors[] = {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].major, majors[i]);
    EXPECT_EQ(seen[i].device, 1) << "requests go to the top of the stack";
    EXPECT_EQ(seen[i].file, file);
    // The file name is the reference string with a leading backslash.
    EXPECT_EQ(seen[i].fileName, "\\Ctl");
    EXPECT_EQ(seen[i].mode, UserMode);
  }
}

TEST_F(DeviceInterfaceTest, OpensThatCannotSucceedLeaveNothingBehind) {
  const std::string disabled = registerInterface(kClassA, nullptr, false);
  PFILE_OBJECT file = nullptr;
  // An unknown link and a disabled interface are both refused before any request reaches the
  // stack.
  EXPECT_EQ(KiOpenDeviceInterfaceFile("\\\\?\\PELLOX#NOWHERE", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(KiOpenDeviceInterfaceFile(disabled, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(seen.empty());

  const std::string enabled = registerInterface(kClassA, u"Busy", true);
  createStatus = STATUS_ACCESS_DENIED;
  // A failing create is passed back to the caller, and no file object is returned.
  EXPECT_EQ(KiOpenDeviceInterfaceFile(enabled, &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(file, nullptr);
  // Failing every pool allocation tagged "IoFo" makes the open fail for lack of resources.
  pool_hooks::failTag(KiPoolTag("IoFo"));
  EXPECT_EQ(KiOpenDeviceInterfaceFile(enabled, &file), STATUS_INSUFFICIENT_RESOURCES);
  // Neither failed open may leave a reference on the PDO.
  EXPECT_EQ(pdo()->ReferenceCount, 3) << "the creator and the two registrations";
}

TEST_F(DeviceInterfaceTest, OnlyBufferedCodesAreSentAndAPendingRequestIsWaitedFor) {
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(KiOpenDeviceInterfaceFile(registerInterface(kClassA, nullptr, true), &file), STATUS_SUCCESS);
  uint8_t block[4] = {3, 0, 0, 0};
  IO_STATUS_BLOCK ioStatus{};
  // A METHOD_NEITHER code is refused without reaching the driver, so seen still holds only the
  // create.
  EXPECT_EQ(KiDeviceIoControlFile(file, CTL_CODE(0x2A, 1, METHOD_NEITHER, FILE_ANY_ACCESS), block, 4, block, 4,
                                  &ioStatus),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(seen.size(), 1u);

  std::thread completer;
  // The driver pends the request and completes it from another thread; the control call has to
  // wait for that completion before it returns the result.
  stack.dispatch = [&](int, PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    completer = std::thread([irp] {
      static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)[1] = 42;
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 2;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    return STATUS_PENDING;
  };
  EXPECT_EQ(KiDeviceIoControlFile(file, kBufferedCode, block, 4, block, 4, &ioStatus), STATUS_SUCCESS);
  // The call has already seen the completion, but the thread must still be joined before it is
  // destroyed.
  completer.join();
  EXPECT_EQ(block[1], 42);
  EXPECT_EQ(ioStatus.Information, 2u);
  // Back to inline completion, so the cleanup and close sent by KiCloseFile complete before it
  // returns.
  stack.dispatch = [](int, PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  KiCloseFile(file);
}

TEST(DeviceInterfaceLifetime, ARegisteredPdoOutlivesItsDeletionUntilItsInterfacesAreRemoved) {
  // Without the fixture, the test takes its own pool snapshot and checks for leaks at the end.
  const auto start = pool_hooks::snapshot();
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(KiCreateDriverObject(u"Bus", &driver), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &pdo), STATUS_SUCCESS);
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClassB, nullptr, &link), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, 1), STATUS_SUCCESS);
  const std::string name = narrow(link);
  ASSERT_EQ(KiListDeviceInterfaces(kClassB), std::vector<std::string>{name});

  // The registration keeps the deleted PDO alive: it leaves the listing, and opening its link
  // reports that a delete is pending.
  IoDeleteDevice(pdo);
  EXPECT_TRUE(KiListDeviceInterfaces(kClassB).empty()) << "a PDO being deleted is not present";
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(KiOpenDeviceInterfaceFile(name, &file), STATUS_DELETE_PENDING);
  // Removing the interfaces releases the last hold on the PDO, so nothing is left in the pool once
  // the driver is deleted.
  KiRemoveDeviceInterfaces(pdo);
  RtlFreeUnicodeString(&link);
  KiDeleteDriverObject(driver);
  EXPECT_EQ(pool_hooks::leakReport(start), "");
}

}  // namespace
