#pragma once
// Test helper: a device stack (a PDO with a function device on top) behind an enabled device
// interface, and the fixture base that installs an in-process transport for the test's process.
// Requests reach the stack's `dispatch`; by default every request succeeds with no data.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ipc/in_process_transport.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

class InterfaceDevice {
 public:
  explicit InterfaceDevice(const GUID& interfaceClass, bool enabled = true) {
    stack.dispatch = [](int, PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); };
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(stack.device(0), &interfaceClass, nullptr, &link), STATUS_SUCCESS);
    for (size_t i = 0; i < link.Length / sizeof(WCHAR); ++i) path_ += static_cast<char>(link.Buffer[i]);
    if (enabled) {
      EXPECT_EQ(IoSetDeviceInterfaceState(&link, 1), STATUS_SUCCESS);
    }
    RtlFreeUnicodeString(&link);
  }
  ~InterfaceDevice() { KiRemoveDeviceInterfaces(stack.device(0)); }
  InterfaceDevice(const InterfaceDevice&) = delete;
  InterfaceDevice& operator=(const InterfaceDevice&) = delete;

  const std::string& path() const { return path_; }

  static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  DeviceStack stack{2};

 private:
  std::string path_;
};

// Each test runs as one user process talking to the kernel in-process, and must leave no pool
// block behind (open files included).
class InProcessWin32Test : public PoolCheckedTest {
 protected:
  std::shared_ptr<InProcessTransport> transport = std::make_shared<InProcessTransport>();
  KernelTransportScope useTransport{transport};
};
