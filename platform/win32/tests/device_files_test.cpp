/*
 * Exercises device files opened with CreateFileA on an interface path. The fixture puts one device
 * behind an enabled interface and replaces its dispatch so that every request is recorded in
 * `majors` and completed with `createStatus` or `controlStatus`. The tests follow a handle through
 * create, control and close. They check how a bad path, the disposition, the driver's create
 * status and its control status reach the caller as last-error values, and that a control call
 * with an OVERLAPPED record completes at once. A last test runs with no transport and expects
 * ERROR_NOT_READY from every call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/ioctl.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/tests/interface_device.h"
#include "platform/win32/win32_errors.h"

namespace {

constexpr GUID kClass = {0x0A0B0C0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Buffered method: input and output share the one system buffer, which the dispatch below rewrites
// in place.
constexpr DWORD kCode = CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS);

HANDLE openDevice(const std::string& path) {
  // The overlapped flag lets the same handle be used both with and without an OVERLAPPED record.
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

class DeviceFilesTest : public InProcessWin32Test {
 protected:
  void SetUp() override {
    InProcessWin32Test::SetUp();
    device.stack.dispatch = [this](int, PDEVICE_OBJECT, PIRP irp) {
      const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
      majors.push_back(major);
      // Create answers with createStatus, and every other major except device control succeeds
      // with no data, so cleanup and close always succeed.
      if (major == IRP_MJ_CREATE) return InterfaceDevice::complete(irp, createStatus, 0);
      if (major != IRP_MJ_DEVICE_CONTROL) return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
      // Answers in place: the first word doubled, and the second word as the byte count.
      auto* words = static_cast<uint32_t*>(irp->AssociatedIrp.SystemBuffer);
      words[0] *= 2;
      return InterfaceDevice::complete(irp, controlStatus, words[1]);
    };
  }

  InterfaceDevice device{kClass};
  std::vector<UCHAR> majors;
  NTSTATUS createStatus = STATUS_SUCCESS;
  NTSTATUS controlStatus = STATUS_SUCCESS;
};

TEST_F(DeviceFilesTest, OpenSendClose) {
  HANDLE file = openDevice(device.path());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 21 doubles to 42 and the reported count is 4 bytes, so only words[0] is copied back and
  // words[2] keeps 99 although 12 bytes were sent.
  uint32_t words[3] = {21, 4, 99};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(file, kCode, words, sizeof words, words, sizeof words, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(words[0], 42u);
  EXPECT_EQ(words[2], 99u) << "only the bytes the driver reports come back";

  ASSERT_TRUE(CloseHandle(file));
  // The device sees the create and the one control request, then closing sends cleanup followed by
  // close.
  EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  SetLastError(0);
  // Once closed, the handle value is refused both for a control request and for a second close.
  EXPECT_FALSE(DeviceIoControl(file, kCode, words, sizeof words, words, sizeof words, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceFilesTest, OpensThatFailSetTheLastError) {
  const struct {
    const char* name;
    const char* path;
    DWORD disposition;
    NTSTATUS createStatus;
    DWORD error;
  } cases[] = {
      {"unknown path", "\\\\?\\PELLOX#NOBODY#0001#{0a0b0c0d-1111-2222-0102-030405060708}", OPEN_EXISTING,
       STATUS_SUCCESS, ERROR_FILE_NOT_FOUND},
      {"empty path", "", OPEN_EXISTING, STATUS_SUCCESS, ERROR_PATH_NOT_FOUND},
      {"no path", nullptr, OPEN_EXISTING, STATUS_SUCCESS, ERROR_PATH_NOT_FOUND},
      {"creating a device", device.path().c_str(), CREATE_ALWAYS, STATUS_SUCCESS, ERROR_INVALID_PARAMETER},
      {"driver refuses", device.path().c_str(), OPEN_EXISTING, STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the driver's create answer; the last two cases use a real path, so their
    // failure comes from the disposition or from that answer.
    createStatus = c.createStatus;
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.path, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(DeviceFilesTest, FailingRequestsTranslateTheDriversStatus) {
  HANDLE file = openDevice(device.path());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const struct {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {ntstatus(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    controlStatus = c.status;
    // {1, 8} asks the dispatch to report 8 bytes. A failing status must still leave returned at 0
    // and words[0] at 1, even though the dispatch doubled the word in its own buffer.
    uint32_t words[2] = {1, 8};
    // The value 77 shows that a failure writes 0 into returned rather than leaving it untouched.
    DWORD returned = 77;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(file, kCode, words, sizeof words, words, sizeof words, &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(words[0], 1u) << "a failed request returns no data";
  }
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceFilesTest, RequestsOnlyGoToFilesAndCompleteAnOverlappedCallerAtOnce) {
  HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
  ASSERT_NE(event, nullptr);
  uint32_t words[2] = {5, 8};
  DWORD returned = 0;
  // An event handle is not a file, so a control request on it fails as an invalid handle.
  EXPECT_FALSE(DeviceIoControl(event, kCode, words, sizeof words, words, sizeof words, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE file = openDevice(device.path());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Without an OVERLAPPED record, the byte count pointer is required.
  EXPECT_FALSE(DeviceIoControl(file, kCode, words, sizeof words, words, sizeof words, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  // With OVERLAPPED the call still returns TRUE at once: Internal holds status 0, InternalHigh
  // holds the 8 bytes, and the event is already signalled.
  ASSERT_TRUE(DeviceIoControl(file, kCode, words, sizeof words, words, sizeof words, nullptr, &overlapped));
  EXPECT_EQ(overlapped.Internal, 0u);
  EXPECT_EQ(overlapped.InternalHigh, 8u);
  EXPECT_EQ(words[0], 10u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // A low address that cannot be read; copying the request buffer fails with ERROR_NOACCESS.
  auto* unreadable = reinterpret_cast<void*>(uintptr_t{16});
  EXPECT_FALSE(DeviceIoControl(file, kCode, unreadable, 8, unreadable, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(event));
}

TEST(DeviceFilesWithoutTransport, EveryCallFailsNotReady) {
  // Uses TEST rather than the fixture, and this scope installs a null transport.
  KernelTransportScope none{nullptr};
  EXPECT_EQ(CreateFileA("\\\\?\\X", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_EQ(CreateEventA(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  // Even a handle value never issued fails with ERROR_NOT_READY rather than ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(4)));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

}  // namespace
