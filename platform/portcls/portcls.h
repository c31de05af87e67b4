#pragma once
// The port class library: what an audio adapter driver calls to become a kernel-streaming device.
//
// An adapter's DriverEntry hands its driver object to PcInitializeAdapterDriver, which takes over
// the dispatch table (every request goes to PcDispatchIrp; the adapter may put its own routines in
// front and pass on what it does not serve). Its AddDevice calls PcAddAdapterDevice; when Plug and
// Play starts the device, the library passes the start down and then calls the adapter's start
// routine, which creates ports (PcNewPort), binds each to a miniport (IPort::Init), registers them
// as named subdevices (PcRegisterSubdevice) and connects them (PcRegisterPhysicalConnection).
//
// A registered subdevice is a kernel-streaming filter: its device interfaces (the descriptor's
// categories plus the port's own, all with the subdevice's name as reference string) are enabled
// on the adapter's physical device object; opening one opens the filter, and pins are created
// relative to an open filter (ks_client.h). The library answers the filter's and pins' property
// requests from the miniport's descriptor and automation tables, creates the miniport's streams,
// walks stream states, cuts clients' buffers into mappings, and passes device power changes to the
// miniports that answer IPowerNotify.
//
// Levels: everything here runs at passive level, except what interfaces.h marks otherwise.

#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/portcls/interfaces.h"

// The library keeps its own state in the first bytes of an adapter device's extension; the
// adapter's own part begins at this offset.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 256;

// Called by the library with the started device, the start request (already completed by the
// devices below; the adapter must not complete it) and the start's resources.
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, IResourceList* resourceList);

// Passive level, from the adapter's DriverEntry. Points every dispatch entry at PcDispatchIrp and
// the driver's AddDevice at `addDevice`. STATUS_INVALID_PARAMETER for a null driver or routine.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                   PDRIVER_ADD_DEVICE addDevice);

// Passive level, from the adapter's AddDevice. Creates the adapter's device with an extension of
// `deviceExtensionSize` bytes (0: PORT_CLASS_DEVICE_EXTENSION_SIZE), attaches it on top of
// `physicalDeviceObject` and remembers `startDevice` and the most subdevices it may register,
// `maxObjects`. STATUS_INVALID_PARAMETER: a size below PORT_CLASS_DEVICE_EXTENSION_SIZE, a null
// routine or no room for a subdevice; STATUS_INSUFFICIENT_RESOURCES when the pool fails;
// STATUS_DEVICE_REMOVED when the stack is going away. Nothing stays created on failure.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);

// Up to dispatch level for power requests, passive level for the rest; called for every request
// the adapter does not serve itself.
//   IRP_MJ_PNP            start: passed down, then the adapter's start routine; query remove and
//                         query stop: refused with STATUS_DEVICE_BUSY while a filter or pin is open;
//                         remove: passed down, then every subdevice and connection still registered
//                         is dropped and the device deleted; anything else (interface queries
//                         included) passed down
//   IRP_MJ_POWER          device power changes reach the miniports (IPowerNotify); system power
//                         becomes device power (S0: D0, sleeping: D3)
//   IRP_MJ_CREATE         a file named "\<subdevice name>" opens that filter
//                         (STATUS_OBJECT_NAME_NOT_FOUND if none is registered); a file relative to
//                         an open filter named KSSTRING_Pin "\" KSPIN_CONNECT and data format
//                         creates a pin
//   IRP_MJ_DEVICE_CONTROL IOCTL_KS_* on a filter or pin (kernel callers only); anything else is
//                         STATUS_INVALID_DEVICE_REQUEST
//   cleanup, close        a pin stops and its queued buffers complete with STATUS_CANCELLED; the
//                         last close frees it
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);

// Passive level. A new port of `classId` (CLSID_PortWavePci, CLSID_PortTopology,
// CLSID_PortWaveCyclic) with one reference for the caller, not yet bound (IPort::Init).
// STATUS_INVALID_PARAMETER for another class; STATUS_INSUFFICIENT_RESOURCES when the pool fails.
NTSTATUS PcNewPort(PPORT* port, REFCLSID classId);

// Up to dispatch level. A new empty service group with one reference for the caller.
// STATUS_INVALID_PARAMETER for an outer object (aggregation is not offered);
// STATUS_INSUFFICIENT_RESOURCES when the pool fails.
NTSTATUS PcNewServiceGroup(IServiceGroup** serviceGroup, IUnknown* outerUnknown);

// Passive level, by the adapter. Registers the bound port `unknown` as the subdevice `name` of
// `deviceObject` and enables its device interfaces. The library copies the name and holds a
// reference on the port until the subdevice is unregistered or the device removed.
// STATUS_INVALID_PARAMETER: not a bound port of this device, an empty name or one longer than 255
// characters; STATUS_OBJECT_NAME_COLLISION: the name or the port is registered already;
// STATUS_INSUFFICIENT_RESOURCES: `maxObjects` subdevices are registered, or the pool failed;
// otherwise the failure of IoRegisterDeviceInterface (nothing stays registered).
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, const WCHAR* name, IUnknown* unknown);

// Passive level, by the adapter. Records that pin `fromPin` of port `fromUnknown` is wired to pin
// `toPin` of port `toUnknown` on `deviceObject` (both bound ports of it, referenced until the
// connection is unregistered or the device removed). STATUS_INVALID_PARAMETER: not bound ports of
// this device, or a pin the descriptors do not have; STATUS_OBJECT_NAME_COLLISION: recorded
// already; STATUS_INSUFFICIENT_RESOURCES: the pool failed.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                      IUnknown* toUnknown, ULONG toPin);

// ---- for the machine's status display and tests: any thread at passive level

struct PcSubdeviceInfo {
  PDEVICE_OBJECT deviceObject = nullptr;  // the adapter's device (identification only)
  std::u16string name;
  std::vector<std::string> interfaceLinks;  // one per category, in registration order
  ULONG openFilters = 0;
  ULONG openPins = 0;
};
struct PcConnectionInfo {
  PDEVICE_OBJECT deviceObject = nullptr;
  std::u16string fromName;  // the subdevice names, empty for a port not registered
  ULONG fromPin = 0;
  std::u16string toName;
  ULONG toPin = 0;
};
// Every registered subdevice of every adapter device, in registration order.
std::vector<PcSubdeviceInfo> KiListPortClassSubdevices();
std::vector<PcConnectionInfo> KiListPortClassConnections();
