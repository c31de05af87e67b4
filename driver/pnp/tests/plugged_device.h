#pragma once
// Test fixture: the machine as the driver meets it. The driver is installed from its shared
// object on the device's hardware ID and the test adapter on the child's; the virtual device
// sits on a bus of its own (made anew for every plug, as a fresh device on the port), on virtual
// time, with a registry folder of its own. A client process opens the driver's interface and
// sends control blocks through the I/O manager. A test fails when it leaves pool blocks or key
// handles behind.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "driver/wdmif/tests/test_adapter_driver.h"
#include "formats/control_block.h"
#include "formats/mixer_settings.h"
#include "machine/device/virtual_usb_audio_device.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/tests/registry_folder.h"
#include "platform/kernel/trace_capture.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/virtual_clock.h"
#include "platform/usb/host_controller.h"

struct ControlReply {
  NTSTATUS status;
  ULONG_PTR bytes;
  ControlBlock block;
};

// A control block as a client fills it: everything zero but the group and command.
ControlBlock CommandBlock(uint32_t group, uint32_t command);

class PluggedDeviceTest : public PoolCheckedTest {
 protected:
  PluggedDeviceTest();
  ~PluggedDeviceTest() override;
  void SetUp() override;
  void TearDown() override;

  // A fresh device on a fresh bus, reported present: the driver loads, starts and enumerates the
  // child, on which the test adapter loads and binds. The report must succeed.
  void Plug();
  // The same with a device that presents `descriptors` (and may be refused).
  void Plug(DescriptorSet descriptors);
  // The device leaves its port; the bus reports it missing. The manager's answer: STATUS_SUCCESS
  // when everything is removed, STATUS_PENDING while open files hold the driver's device.
  NTSTATUS Unplug();
  // The user's "safely remove": the manager's answer.
  NTSTATUS SafelyRemove();
  // Closes the open file (if any) and waits until the device's node is gone; then the bus goes.
  void FinishRemoval();

  void Advance(std::chrono::milliseconds time) { clock_.advance(time); }

  VirtualUsbAudioDevice& device();
  UsbHostController& hostController();
  PDEVICE_OBJECT pdo() const;
  PDEVICE_OBJECT childPdo() const;
  bool plugged() const { return parts_ != nullptr; }

  // The driver's one interface link; empty (and a failure) unless exactly one is enabled.
  std::string DriverLink() const;
  // Opens the driver's interface for the client, once.
  void Open();
  void Close();
  ControlReply Send(ControlBlock block);
  // How often the client's `event` was set since the last look.
  uint64_t SetsOf(HANDLE event);

  // The driver installed on the child: the test adapter, unless a fixture names another before
  // SetUp.
  KiDriverPackage adapterPackage{u"PelloxTestAdapter", {u"TALVOR\\Pellox_01"}, {}, TestAdapterDriverEntry};

  std::shared_ptr<LocalProcess> client = std::make_shared<LocalProcess>();
  std::optional<TraceCapture> trace;
  RegistryFolder registry;

 private:
  struct Parts;
  VirtualClock clock_;
  std::optional<KernelClockScope> useClock_;
  std::unique_ptr<Parts> parts_;
  PFILE_OBJECT file_ = nullptr;
  size_t handlesAtStart_ = 0;
};
