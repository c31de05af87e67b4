/*
 * Drives the adapter under test through the library's own entry points. driverEntry hands the
 * driver to PcInitializeAdapterDriver, addDevice calls PcAddAdapterDevice, startDevice builds the
 * wave and topology ports into the global testAdapter, and unload tears them down. A fixture
 * installs that driver and creates a root bus whose PDO answers PnP and power requests itself. It
 * then plugs the adapter on that PDO and removes it again for each test. All adapter state lives
 * in testAdapter, so SetUp resets it before the driver can load again.
 */
#include "platform/portcls/tests/test_adapter.h"

#include <algorithm>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/power_manager.h"
#include "platform/portcls/tests/test_miniports.h"

// Global because the driver callbacks take no context; SetUp replaces it with a fresh value for
// each test.
TestAdapter testAdapter;

namespace {

constexpr char16_t kService[] = u"TestPcAdapter";
constexpr char16_t kHardwareId[] = u"TEST\\PcAdapter";

// Returns the interface the object answers for iid, carrying the reference QueryInterface added,
// or null when the query fails.
template <class Interface>
Interface* query(IUnknown* unknown, const IID& iid) {
  PVOID object = nullptr;
  return NT_SUCCESS(unknown->QueryInterface(iid, &object)) ? static_cast<Interface*>(object) : nullptr;
}

// Creates a port of portClass, binds the miniport to it with the global adapter as the adapter
// object, and registers it under name. When Init or registration fails, the created port stays in
// *port for Teardown to release.
NTSTATUS installPort(const CLSID& portClass, IUnknown* miniport, const std::u16string& name, IPort** port) {
  NTSTATUS status = PcNewPort(port, portClass);
  if (!NT_SUCCESS(status)) return status;
  status = (*port)->Init(testAdapter.device, nullptr, miniport, reinterpret_cast<IUnknown*>(&testAdapter), nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(testAdapter.device, name.c_str(), *port);
  return status;
}

// Start handler given to PcAddAdapterDevice. The device is recorded first, so a test sees it even
// when start fails. The root PDO grants no hardware, so a missing or non-empty resource list is
// refused. With buildOnStart cleared, the adapter starts with no ports and the test builds them
// itself.
NTSTATUS startDevice(PDEVICE_OBJECT device, PIRP, IResourceList* resources) {
  testAdapter.device = device;
  if (resources == nullptr || resources->NumberOfEntries() != 0) return STATUS_INVALID_PARAMETER;
  testAdapter.startStatus = testAdapter.buildOnStart ? testAdapter.Build(48) : STATUS_SUCCESS;
  return testAdapter.startStatus;
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // maxObjects is read here at add time, so a test must set it before plugging.
  return PcAddAdapterDevice(driver, pdo, startDevice, testAdapter.maxObjects, PORT_CLASS_DEVICE_EXTENSION_SIZE + 36);
}

// At driver unload, whatever the last Build left is unregistered and released.
void unload(PDRIVER_OBJECT) { testAdapter.Teardown(); }

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  const NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, addDevice);
  // The unload routine is set only once the library accepted the driver.
  if (NT_SUCCESS(status)) driver->DriverUnload = unload;
  return status;
}

// ---- the root bus's PDO

NTSTATUS completePdo(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void referenceNothing(PVOID) {}

// PnP dispatch of the root bus's PDO; every request completes here, since nothing lies below it.
NTSTATUS pdoPnp(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      // Only the test interface type is answered, as version 1 with no-op reference and
      // dereference routines; any other type completes with the status already in the IRP.
      if (*location->Parameters.QueryInterface.InterfaceType != kTestPdoInterface) {
        return completePdo(irp, irp->IoStatus.Status);
      }
      *location->Parameters.QueryInterface.Interface = INTERFACE{sizeof(INTERFACE), 1, nullptr, referenceNothing,
                                                                 referenceNothing};
      return completePdo(irp, STATUS_SUCCESS);
    // IDs and relations keep whatever status the IRP already carries.
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return completePdo(irp, irp->IoStatus.Status);
    default:
      // Every other PnP request succeeds.
      return completePdo(irp, STATUS_SUCCESS);
  }
}

// Device power changes are reported to the power manager before the next power IRP is started;
// every other power request just completes with success.
NTSTATUS pdoPower(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.Type == DevicePowerState) {
    PoSetPowerState(pdo, DevicePowerState, location->Parameters.Power.State);
  }
  PoStartNextPowerIrp(irp);
  return completePdo(irp, STATUS_SUCCESS);
}

}  // namespace

// Names follow the rate in kHz as two digits: 48 gives "Wave48" and, from the text after "Wave",
// "Topo48". Wave pin 1 (the render bridge out) connects to topology pin 0, and topology pin 3
// (line out) back to wave pin 3 (the capture bridge in). Each step runs only after the previous
// one succeeded, so the first failure is returned.
NTSTATUS TestAdapter::Build(ULONG rateKhz) {
  waveName = u"Wave" + std::u16string(1, u'0' + rateKhz / 10) + std::u16string(1, u'0' + rateKhz % 10);
  topologyName = u"Topo" + waveName.substr(4);
  // The factories' references are stored at once, so Teardown releases them even when a later step
  // fails.
  waveMiniport = NewTestWaveMiniport();
  topologyMiniport = NewTestTopologyMiniport();
  NTSTATUS status = installPort(CLSID_PortWavePci, waveMiniport, waveName, &wavePort);
  if (NT_SUCCESS(status)) status = installPort(CLSID_PortTopology, topologyMiniport, topologyName, &topologyPort);
  if (NT_SUCCESS(status)) status = PcRegisterPhysicalConnection(device, wavePort, 1, topologyPort, 0);
  if (NT_SUCCESS(status)) status = PcRegisterPhysicalConnection(device, topologyPort, 3, wavePort, 3);
  return status;
}

// keep records the first failure without stopping, so every registration and reference is still
// undone.
NTSTATUS TestAdapter::Teardown() {
  NTSTATUS status = STATUS_SUCCESS;
  auto keep = [&](NTSTATUS step) {
    if (NT_SUCCESS(status)) status = step;
  };
  // Connections can exist only when both ports were built, and they are unregistered before the
  // subdevices.
  if (wavePort != nullptr && topologyPort != nullptr) {
    ComReference<IUnregisterPhysicalConnection> fromWave(
        query<IUnregisterPhysicalConnection>(wavePort, IID_IUnregisterPhysicalConnection));
    ComReference<IUnregisterPhysicalConnection> fromTopology(
        query<IUnregisterPhysicalConnection>(topologyPort, IID_IUnregisterPhysicalConnection));
    keep(fromWave->UnregisterPhysicalConnection(device, wavePort, 1, topologyPort, 0));
    keep(fromTopology->UnregisterPhysicalConnection(device, topologyPort, 3, wavePort, 3));
  }
  for (IPort* port : {topologyPort, wavePort}) {
    if (port == nullptr) continue;
    ComReference<IUnregisterSubdevice> unregister(query<IUnregisterSubdevice>(port, IID_IUnregisterSubdevice));
    keep(unregister->UnregisterSubdevice(device, port));
  }
  // Each pointer is cleared after its release, so a second Teardown finds nothing to release.
  for (IUnknown** held : {reinterpret_cast<IUnknown**>(&wavePort), &waveMiniport,
                          reinterpret_cast<IUnknown**>(&topologyPort), &topologyMiniport}) {
    if (*held != nullptr) (*held)->Release();
    *held = nullptr;
  }
  return status;
}

void PortClassTest::SetUp() {
  PoolCheckedTest::SetUp();
  testAdapter = TestAdapter{};
  // TestWaveRecord holds std::atomic members, whose deleted copy assignment rules out assigning a
  // fresh value, so the record is destroyed and constructed again in place.
  testWave.~TestWaveRecord();
  new (&testWave) TestWaveRecord();
  testTopology = TestTopologyRecord{};
  // The driver's service is installed with the test hardware ID, so reporting a PDO with that ID
  // loads it.
  ASSERT_EQ(KiInstallDriver({kService, {kHardwareId}, {}, driverEntry}), STATUS_SUCCESS);
  ASSERT_EQ(KiCreateDriverObject(u"TestPcRoot", &busDriver_), STATUS_SUCCESS);
  busDriver_->MajorFunction[IRP_MJ_PNP] = pdoPnp;
  busDriver_->MajorFunction[IRP_MJ_POWER] = pdoPower;
  ASSERT_EQ(IoCreateDevice(busDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, 0, &pdo_),
            STATUS_SUCCESS);
  // IoCreateDevice leaves DO_DEVICE_INITIALIZING set; the PDO is ready for requests once it is
  // cleared.
  pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
}

void PortClassTest::Plug() {
  KiDeviceIds ids{kHardwareId, {kHardwareId}, {}, u"0001"};
  ASSERT_EQ(KiReportDevicePresent(pdo_, &ids), STATUS_SUCCESS);
  plugged_ = true;
}

NTSTATUS PortClassTest::Remove() {
  const NTSTATUS status = KiRequestDeviceRemoval(pdo_);
  // plugged_ stays set after a refused removal, so TearDown asks again.
  if (NT_SUCCESS(status)) plugged_ = false;
  return status;
}

NTSTATUS PortClassTest::Unplug() {
  // A device that leaves without warning is gone whatever the manager answers, so the flag clears
  // first.
  plugged_ = false;
  return KiReportDeviceMissing(pdo_);
}

void PortClassTest::TearDown() {
  if (plugged_) {
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
  }
  // Removal may still be under way, for instance while files stay open after Unplug, so the PDO is
  // deleted only after waiting up to five seconds.
  EXPECT_TRUE(KiWaitForDeviceRemoval(pdo_, std::chrono::seconds(5)));
  KiRemoveDeviceInterfaces(pdo_);
  IoDeleteDevice(pdo_);
  KiDeleteDriverObject(busDriver_);
  EXPECT_EQ(KiUninstallDriver(kService), STATUS_SUCCESS);
  PoolCheckedTest::TearDown();
}

// Each char16_t is narrowed to its low byte, so names match as written only when they are ASCII. A
// link matches when it is longer than the suffix and ends with it: "Wave48" matches a link ending
// in "\Wave48".
std::string PortClassTest::LinkOf(const GUID& category, std::u16string_view name) {
  std::string suffix = "\\";
  for (char16_t c : name) suffix += static_cast<char>(c);
  for (const std::string& link : KiListDeviceInterfaces(category)) {
    if (link.size() > suffix.size() && link.ends_with(suffix)) return link;
  }
  return {};
}
