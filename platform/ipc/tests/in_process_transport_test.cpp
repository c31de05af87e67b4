/*
 * Tests InProcessTransport against a two-device stack behind a registered interface, whose
 * dispatch records each request's major function and current process. They check that requests run
 * in the transport's process with buffers copied both ways, that bad buffers and unknown paths
 * fail before reaching the driver, that files left open close with the transport, and that a close
 * during a running request reaches the driver only after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/in_process_transport.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/process.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr GUID kClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr uint32_t kCode = CTL_CODE(0x2A, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A device (PDO with a function device on top) behind an enabled interface; every request is
// recorded with the process it ran for.
class InProcessTransportTest : public PoolCheckedTest {
 protected:
  // Device control doubles word 0 and reports 4 bytes; with holdControl set it signals
  // controlEntered and blocks until release, so a test can act while the request is inside the
  // driver.
  void SetUp() override {
    PoolCheckedTest::SetUp();
    stack.dispatch = [this](int, PDEVICE_OBJECT, PIRP irp) {
      const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
      majors.push_back(major);
      processes.push_back(PsGetCurrentProcess());
      if (major == IRP_MJ_DEVICE_CONTROL) {
        if (holdControl) {
          controlEntered.set_value();
          release.get_future().wait();
        }
        auto* words = static_cast<uint32_t*>(irp->AssociatedIrp.SystemBuffer);
        words[0] *= 2;
        irp->IoStatus.Information = sizeof(uint32_t);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    };
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(stack.device(0), &kClass, nullptr, &name), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&name, 1), STATUS_SUCCESS);
    // Narrows the UTF-16 link one unit at a time, which holds for ASCII names; link is what
    // listInterfaces is expected to return.
    for (size_t i = 0; i < name.Length / 2; ++i) link += static_cast<char>(name.Buffer[i]);
    RtlFreeUnicodeString(&name);
  }
  void TearDown() override {
    // The transport goes first, so files it still has open are closed while the device interface
    // still exists.
    transport.reset();
    KiRemoveDeviceInterfaces(stack.device(0));
    PoolCheckedTest::TearDown();
  }

  DeviceStack stack{2};
  std::string link;
  std::unique_ptr<InProcessTransport> transport = std::make_unique<InProcessTransport>();
  std::vector<UCHAR> majors;
  std::vector<UserProcess*> processes;
  bool holdControl = false;
  std::promise<void> controlEntered;
  std::promise<void> release;
};

TEST_F(InProcessTransportTest, RequestsRunInTheCallersProcessAndCopyTheBuffersBothWays) {
  std::vector<std::string> paths;
  ASSERT_EQ(transport->listInterfaces(kClass, &paths), STATUS_SUCCESS);
  ASSERT_EQ(paths, std::vector<std::string>{link});

  KernelFileId file = 0;
  ASSERT_EQ(transport->openInterface(link, &file), STATUS_SUCCESS);
  // Only word 0 is doubled (21 to 42), and returned is 4 although 8 bytes of output were offered.
  uint32_t words[2] = {21, 7};
  uint32_t returned = 0;
  ASSERT_EQ(transport->deviceIoControl(file, kCode, words, sizeof words, words, sizeof words, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(words[0], 42u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(transport->close(file), STATUS_SUCCESS);
  // Ids are not reused, so a closed id stays invalid for close and for device control.
  EXPECT_EQ(transport->close(file), STATUS_INVALID_HANDLE) << "ids are not reused";
  EXPECT_EQ(transport->deviceIoControl(file, kCode, words, 4, words, 4, &returned), STATUS_INVALID_HANDLE);

  EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  for (UserProcess* process : processes) {
    EXPECT_EQ(process, transport->process().get());
  }
  // The current process is null again on the test's thread once the calls have returned.
  EXPECT_EQ(PsGetCurrentProcess(), nullptr) << "the caller's thread is itself again";
}

TEST_F(InProcessTransportTest, BadBuffersFailBeforeTheDriverAndUnknownPathsAreNotFound) {
  KernelFileId file = 0;
  EXPECT_EQ(transport->openInterface("\\\\?\\PELLOX#NOTHING", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(transport->openInterface(link, &file), STATUS_SUCCESS);
  uint32_t returned = 7;
  // Address 8 is not mapped; the call fails with access violation, resets returned from 7 to 0,
  // and majors shows the driver saw only the create.
  auto* unmapped = reinterpret_cast<void*>(uintptr_t{8});
  EXPECT_EQ(transport->deviceIoControl(file, kCode, unmapped, 4, unmapped, 4, &returned), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(majors, std::vector<UCHAR>{IRP_MJ_CREATE});
}

TEST_F(InProcessTransportTest, FilesLeftOpenAreClosedWithTheTransport) {
  KernelFileId first = 0;
  KernelFileId second = 0;
  ASSERT_EQ(transport->openInterface(link, &first), STATUS_SUCCESS);
  ASSERT_EQ(transport->openInterface(link, &second), STATUS_SUCCESS);
  EXPECT_NE(first, second);
  EXPECT_EQ(transport->session().openFiles(), 2u);
  // Destroying the transport closes both open files, giving two IRP_MJ_CLOSE.
  transport.reset();
  EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_CLOSE), 2);
}

TEST_F(InProcessTransportTest, ACloseDuringARequestReachesTheDriverAfterIt) {
  KernelFileId file = 0;
  ASSERT_EQ(transport->openInterface(link, &file), STATUS_SUCCESS);
  holdControl = true;
  // The request runs on another thread; waiting on controlEntered makes the close happen while
  // dispatch is blocked.
  auto request = std::async(std::launch::async, [&] {
    uint32_t word = 1;
    uint32_t returned = 0;
    return transport->deviceIoControl(file, kCode, &word, 4, &word, 4, &returned);
  });
  controlEntered.get_future().wait();
  EXPECT_EQ(transport->close(file), STATUS_SUCCESS);
  // close returned success, yet the last major is still the held device control, so cleanup and
  // close were deferred until the request finished.
  EXPECT_EQ(majors.back(), IRP_MJ_DEVICE_CONTROL) << "no cleanup while the request runs";
  release.set_value();
  EXPECT_EQ(request.get(), STATUS_SUCCESS);
  EXPECT_EQ(majors.back(), IRP_MJ_CLOSE);
}

}  // namespace
