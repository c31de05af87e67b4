/*
 * Implements the fixture's plug and removal sequence. Each Plug builds a new Parts (a virtual
 * device wired through a function port onto its own bus), starts the bus and reports its physical
 * device object to the Plug and Play manager, which loads the installed driver. Parts owns device
 * and bus, so resetting it ends a removal, and plugged() tests for it. Open, Send and Close use
 * one file object, each inside the client process's scope.
 */
#include "driver/pnp/tests/plugged_device.h"

#include <unistd.h>

#include <cstring>

#include "formats/interface_ids.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/file_io.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/process.h"
#include "platform/usb/usb_bus.h"

namespace {

constexpr char16_t kDriverService[] = u"Pellox_USBDRV";

}  // namespace

// Member order matters: port refers to device and bus to port, so they are built in that order and
// destroyed in reverse.
struct PluggedDeviceTest::Parts {
  explicit Parts(DescriptorSet descriptors) : device(std::move(descriptors)) {}
  VirtualUsbAudioDevice device;
  UsbFunctionOf<VirtualUsbAudioDevice> port{device};
  UsbBus bus{port};
};

PluggedDeviceTest::PluggedDeviceTest() = default;
PluggedDeviceTest::~PluggedDeviceTest() = default;

VirtualUsbAudioDevice& PluggedDeviceTest::device() { return parts_->device; }

UsbHostController& PluggedDeviceTest::hostController() { return parts_->bus.hostController(); }

ControlBlock CommandBlock(uint32_t group, uint32_t command) {
  ControlBlock block;
  // The memset zeroes padding bytes too, so nothing undefined reaches the driver.
  std::memset(&block, 0, sizeof block);
  block.group = group;
  block.command = command;
  return block;
}

void PluggedDeviceTest::SetUp() {
  PoolCheckedTest::SetUp();
  // TearDown compares against this count taken before anything was installed.
  handlesAtStart_ = KiOpenKernelHandleCount();
  trace.emplace();
  useClock_.emplace(clock_);
  // Resets the test adapter's behaviour and counts so one test's choices do not carry into the
  // next.
  testAdapter.releaseOnQueryRemove = true;
  testAdapter.ResetCounts();
  ASSERT_EQ(KiInstallDriver({kDriverService, {u"USB\\VID_7A5C&PID_0202"}, PELLOX_USBDRV_PATH, nullptr}),
            STATUS_SUCCESS);
  ASSERT_EQ(KiInstallDriver(adapterPackage), STATUS_SUCCESS);
}

void PluggedDeviceTest::TearDown() {
  // A test that ends still plugged is unplugged and waited out before the drivers are uninstalled.
  if (plugged()) {
    Unplug();
    FinishRemoval();
  }
  EXPECT_EQ(KiUninstallDriver(adapterPackage.service), STATUS_SUCCESS);
  EXPECT_EQ(KiUninstallDriver(kDriverService), STATUS_SUCCESS);
  useClock_.reset();
  trace.reset();
  EXPECT_EQ(KiOpenKernelHandleCount(), handlesAtStart_) << "kernel handles left open";
  PoolCheckedTest::TearDown();
}

void PluggedDeviceTest::Plug() { Plug(buildDescriptorSet()); }

void PluggedDeviceTest::Plug(DescriptorSet descriptors) {
  ASSERT_FALSE(plugged());
  parts_ = std::make_unique<Parts>(std::move(descriptors));
  ASSERT_EQ(parts_->bus.start(), STATUS_SUCCESS);
  // The manager loads and starts the driver during this report, so the started node can be
  // inspected right after Plug returns.
  ASSERT_EQ(KiReportDevicePresent(pdo(), nullptr), STATUS_SUCCESS);
}

NTSTATUS PluggedDeviceTest::Unplug() {
  // The bus loses the device before the manager hears it missing, in the order of a surprise
  // removal.
  parts_->bus.unplug();
  return KiReportDeviceMissing(pdo());
}

NTSTATUS PluggedDeviceTest::SafelyRemove() { return KiRequestDeviceRemoval(pdo()); }

void PluggedDeviceTest::FinishRemoval() {
  // The client's file is closed first because an open file holds the driver's device and the wait
  // would time out.
  Close();
  EXPECT_TRUE(KiWaitForDeviceRemoval(pdo(), std::chrono::seconds(10))) << "the device's node stayed";
  parts_.reset();
}

// Null when nothing is plugged, which also makes childPdo return null.
PDEVICE_OBJECT PluggedDeviceTest::pdo() const { return parts_ != nullptr ? parts_->bus.physicalDeviceObject() : nullptr; }

PDEVICE_OBJECT PluggedDeviceTest::childPdo() const {
  KiDeviceNodeInfo info;
  if (!KiQueryDeviceNode(pdo(), &info) || info.children.size() != 1) return nullptr;
  return info.children[0];
}

std::string PluggedDeviceTest::DriverLink() const {
  const std::vector<std::string> links = KiListDeviceInterfaces(GUID_PELLOX_USBAUDIO_INTERFACE);
  EXPECT_EQ(links.size(), 1u);
  return links.size() == 1 ? links[0] : std::string();
}

void PluggedDeviceTest::Open() {
  ASSERT_EQ(file_, nullptr);
  CurrentProcessScope inClient{client};
  ASSERT_EQ(KiOpenDeviceInterfaceFile(DriverLink(), &file_), STATUS_SUCCESS);
}

void PluggedDeviceTest::Close() {
  if (file_ == nullptr) return;
  CurrentProcessScope inClient{client};
  KiCloseFile(file_);
  file_ = nullptr;
}

ControlReply PluggedDeviceTest::Send(ControlBlock block) {
  ControlReply reply{STATUS_PENDING, 0, block};
  EXPECT_NE(file_, nullptr) << "no open file";
  // Without a file the reply keeps STATUS_PENDING and 0 bytes.
  if (file_ == nullptr) return reply;
  CurrentProcessScope inClient{client};
  IO_STATUS_BLOCK ioStatus{};
  reply.status = KiDeviceIoControlFile(file_, IOCTL_USBAUDIO_COMMAND, &block, sizeof block, &reply.block,
                                       sizeof reply.block, &ioStatus);
  reply.bytes = ioStatus.Information;
  return reply;
}

uint64_t PluggedDeviceTest::SetsOf(HANDLE event) {
  uint64_t count = 0;
  // Reads the 8-byte count from the event's descriptor in the client's handle table; a failed or
  // short read yields 0.
  if (read(client->handles().lookup(event)->fd, &count, sizeof count) != sizeof count) return 0;
  return count;
}
