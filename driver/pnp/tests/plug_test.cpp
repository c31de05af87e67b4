// The driver as the Plug and Play manager meets it: loaded by hardware ID, started, enumerating
// the adapter's child, serving control requests, and giving way to an orderly removal only once
// the adapter has let go of its interface.

#include <cstring>
#include <string>
#include <vector>

#include "driver/pnp/tests/plugged_device.h"
#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"

namespace {

// Drives the driver through the Plug and Play manager with the PluggedDeviceTest fixture. Each
// test plugs a fresh virtual device, then checks the started node, the interface arrival
// broadcast, the child's identity strings and control requests through the client's file. Two more
// tests walk the removal and stop paths. NodeOf and DriverLoaded are small queries over the
// kernel's device-node and loaded-driver lists; NodeOf records a failure without aborting when the
// node is missing. The removal and stop tests depend on the test adapter's hold on the interface:
// the manager refuses both until the adapter lets it go.
KiDeviceNodeInfo NodeOf(PDEVICE_OBJECT pdo) {
  KiDeviceNodeInfo info;
  EXPECT_TRUE(KiQueryDeviceNode(pdo, &info));
  return info;
}

// Scans the kernel's list of loaded services for the driver's service name; it is false once the
// driver has unloaded, as after an orderly removal.
bool DriverLoaded() {
  for (const std::u16string& service : KiListLoadedDrivers()) {
    if (service == u"Pellox_USBDRV") return true;
  }
  return false;
}

TEST_F(PluggedDeviceTest, PlugStartsTheDriverAndBindsTheAdapterOnItsChild) {
  std::vector<DeviceBroadcast> broadcasts;
  // The subscription spans only Plug, so the captured broadcasts are those raised while the driver
  // starts; unsubscribing before the checks keeps the callback from reaching the vector
  // afterwards.
  const DeviceBroadcastSubscription subscription =
      KiSubscribeDeviceBroadcasts([&](const DeviceBroadcast& broadcast) { broadcasts.push_back(broadcast); });
  Plug();
  KiUnsubscribeDeviceBroadcasts(subscription);

  // The start writes a version banner to the trace; only its prefix is matched.
  EXPECT_TRUE(trace->contains("[CNTRL Built version - "));
  const KiDeviceNodeInfo node = NodeOf(pdo());
  EXPECT_EQ(node.state, KiDeviceNodeState::Started);
  EXPECT_EQ(node.service, u"Pellox_USBDRV");
  EXPECT_TRUE(device().configured());

  // DriverLink fails the test unless exactly one interface is enabled, so an empty link here means
  // none or several.
  const std::string link = DriverLink();
  ASSERT_FALSE(link.empty());
  ASSERT_FALSE(broadcasts.empty());
  // The interface arrival must be the first broadcast and must announce the same link the client
  // later opens.
  EXPECT_EQ(broadcasts[0].kind, DeviceBroadcastKind::InterfaceArrival);
  EXPECT_EQ(broadcasts[0].symbolicLink, link);

  // childPdo is null unless the node has exactly one child; asserting here keeps NodeOf from
  // querying a null object.
  ASSERT_NE(childPdo(), nullptr);
  const KiDeviceNodeInfo child = NodeOf(childPdo());
  // The device ID equals the single hardware ID, there are no compatible IDs, and the child is
  // served by the service the fixture's adapterPackage installs.
  EXPECT_EQ(child.ids.deviceId, u"TALVOR\\Pellox_01");
  EXPECT_EQ(child.ids.hardwareIds, std::vector<std::u16string>{u"TALVOR\\Pellox_01"});
  EXPECT_TRUE(child.ids.compatibleIds.empty());
  EXPECT_EQ(child.ids.instanceId, u"0001");
  EXPECT_EQ(child.service, u"PelloxTestAdapter");
  EXPECT_EQ(child.state, KiDeviceNodeState::Started);

  ASSERT_TRUE(testAdapter.bound);
  // Size must equal the interface structure so both sides agree on its layout; childIndex and
  // initialRate are the values the driver hands over when the adapter binds.
  EXPECT_EQ(testAdapter.usb.Size, sizeof(UsbAudioInterface));
  EXPECT_EQ(testAdapter.usb.Version, 1);
  EXPECT_EQ(testAdapter.usb.childIndex, 1u);
  EXPECT_EQ(testAdapter.usb.initialRate, 48000u);
  EXPECT_NE(testAdapter.usb.MessageDispatch, nullptr);
}

// The raw answers, as the adapter's installer reads them: exact length, every terminator.
TEST_F(PluggedDeviceTest, ChildAnswersIdQueriesWithTerminatedStrings) {
  Plug();
  struct Case {
    BUS_QUERY_ID_TYPE type;
    NTSTATUS status;
    std::u16string answer;
  };
  // Each expected answer counts its terminators: the device ID is 16 characters plus one null, 17;
  // the hardware IDs form a multi-string, so a second null ends the list, 18; the instance ID is 4
  // plus 1, 5.
  const Case cases[] = {
      {BusQueryDeviceID, STATUS_SUCCESS, std::u16string(u"TALVOR\\Pellox_01\0", 17)},
      {BusQueryHardwareIDs, STATUS_SUCCESS, std::u16string(u"TALVOR\\Pellox_01\0\0", 18)},
      {BusQueryInstanceID, STATUS_SUCCESS, std::u16string(u"0001\0", 5)},
      {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, {}},
      {BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, childPdo(), nullptr, 0, nullptr, &done, &ioStatus);
    ASSERT_NE(irp, nullptr);
    // PnP requests start as STATUS_NOT_SUPPORTED, so a query nobody answers keeps that status; the
    // two unanswered cases rely on it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_ID;
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = c.type;
    // The bytes outstanding under the answer's pool tag before and after the call give the
    // allocation's size, e.g. 18 * 2 = 36 bytes for the hardware IDs.
    const pool_hooks::Usage before = pool_hooks::outstanding(KiPoolTag("PxId"));
    IoCallDriver(childPdo(), irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    EXPECT_EQ(ioStatus.Status, c.status);
    // Unanswered queries carry no buffer to check or free.
    if (c.answer.empty()) continue;
    auto* answer = reinterpret_cast<const char16_t*>(ioStatus.Information);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(pool_hooks::outstanding(KiPoolTag("PxId")).bytes - before.bytes, c.answer.size() * sizeof(char16_t));
    EXPECT_EQ(std::u16string(answer, c.answer.size()), c.answer);
    // The caller owns the answer; freeing it keeps the pool check at teardown from finding it left
    // behind.
    ExFreePool(const_cast<char16_t*>(answer));
  }
}

TEST_F(PluggedDeviceTest, ServesControlRequestsThroughItsInterface) {
  Plug();
  Open();
  // The answer comes back in the copied-back block: the reply reports the whole block's size, and
  // the version is read from mapRequest.
  ControlReply version = Send(CommandBlock(GROUP_GENERAL, general_command::QueryInterfaceVersion));
  EXPECT_EQ(version.status, STATUS_SUCCESS);
  EXPECT_EQ(version.bytes, sizeof(ControlBlock));
  EXPECT_EQ(version.block.mapRequest, 1u);

  MixerSettings settings{};
  ControlBlock get = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
  // The settings travel by the user address in the block, not in the block itself.
  get.userPointer = reinterpret_cast<uint64_t>(&settings);
  ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
  EXPECT_EQ(settings.sampleRate, 48000);
  // Index 0 of unit16Volume shows up on the device as unit 16, channel 1: the array index is one
  // below the device's channel number.
  settings.unit16Volume[0] = -10 * 256;
  ControlBlock set = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
  set.userPointer = reinterpret_cast<uint64_t>(&settings);
  EXPECT_EQ(Send(set).status, STATUS_SUCCESS);
  EXPECT_EQ(device().volume(16, 1), -10 * 256);

  // The child serves no control requests of the driver's own.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK ioStatus{};
  ControlBlock block = CommandBlock(GROUP_GENERAL, general_command::QueryInterfaceVersion);
  // Built directly against the child, which is not the device object that carries the driver's
  // interface, so the request is refused.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USBAUDIO_COMMAND, childPdo(), &block, sizeof block, &block,
                                           sizeof block, 0, &done, &ioStatus);
  ASSERT_NE(irp, nullptr);
  IoCallDriver(childPdo(), irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  EXPECT_EQ(ioStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
}

// The adapter's reference keeps the driver from going; an adapter that lets go on its own query
// remove lets the removal through, and one that does not is refused and keeps working.
TEST_F(PluggedDeviceTest, RemovalWaitsForTheAdapterToReleaseItsInterface) {
  Plug();
  // The adapter keeps its interface reference through the query remove, so the removal request
  // fails and the device stays started and usable.
  testAdapter.releaseOnQueryRemove = false;
  EXPECT_EQ(SafelyRemove(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(NodeOf(pdo()).state, KiDeviceNodeState::Started);
  EXPECT_TRUE(testAdapter.bound);
  Open();
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::GetBufferSize)).status, STATUS_SUCCESS);
  Close();

  // Now the adapter releases on query remove: its binding ends, the node disappears and the driver
  // unloads.
  testAdapter.releaseOnQueryRemove = true;
  EXPECT_EQ(SafelyRemove(), STATUS_SUCCESS);
  EXPECT_FALSE(testAdapter.bound);
  KiDeviceNodeInfo gone;
  EXPECT_FALSE(KiQueryDeviceNode(pdo(), &gone));
  EXPECT_TRUE(trace->contains("DRV DriverUnload >>>>>>"));
  EXPECT_FALSE(DriverLoaded());
  // FinishRemoval drops the bus as well, so TearDown finds nothing plugged and does not unplug
  // again.
  FinishRemoval();
}

// A stop (as for rebalancing) takes the audio object away and the restart makes a new one, with
// the child kept; the stop is refused while the adapter holds the interface.
TEST_F(PluggedDeviceTest, StopAndRestartRebuildTheAudioObject) {
  Plug();
  // The stop query is refused while the adapter still holds its reference.
  EXPECT_EQ(KiQueryStopDevice(pdo()), STATUS_UNSUCCESSFUL);
  PDEVICE_OBJECT child = childPdo();
  // Releasing the reference by hand through the interface's own dereference routine; bound is
  // cleared to match.
  testAdapter.usb.InterfaceDereference(testAdapter.usb.Context);
  testAdapter.bound = false;

  ASSERT_EQ(KiQueryStopDevice(pdo()), STATUS_SUCCESS);
  Open();
  // Once the stop query succeeds, control requests are refused, since the gate serves every
  // command only in the started state.
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::GetBufferSize)).status, STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(KiStopDevice(pdo()), STATUS_SUCCESS);
  EXPECT_FALSE(device().configured());
  ASSERT_EQ(KiRestartDevice(pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(device().configured());
  EXPECT_EQ(Send(CommandBlock(GROUP_PANEL, panel_command::GetBufferSize)).status, STATUS_SUCCESS);
  // The restart rebuilds only the audio object: the child device object stays the same.
  EXPECT_EQ(childPdo(), child);
}

}  // namespace
