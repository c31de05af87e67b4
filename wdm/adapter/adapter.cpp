/*
 * Runs the audio adapter's driver entry, device start and control path on top of the port class
 * library. The entry installs dispatch routines that act on the few requests the adapter handles
 * and pass the rest to PcDispatchIrp. AddDevice creates the single AdapterContext and registers
 * the control interface. StartDevice takes the USB driver's interface and builds the wave and
 * topology subdevices for one rate. A rate change comes as a Begin request, which tears the
 * current pair down, and an End request, which builds the new pair; `registered` tells which side
 * of that bracket the adapter is on.
 */
#include "wdm/adapter/adapter.h"

#include <cstring>

#include "formats/control_block.h"
#include "formats/interface_ids.h"
#include "formats/sample_rates.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pnp_requests.h"
#include "platform/kernel/trace.h"
#include "platform/portcls/pool_object.h"
#include "wdm/adapter/subdevice_names.h"
#include "wdm/adapter/subdevice_registry.h"
#include "wdm/pool_tags.h"
#include "wdm/topology/topology_miniport.h"
#include "wdm/usb_link.h"
#include "wdm/wave/wave_miniport.h"
#include "wdm/wdm_trace.h"

namespace {

// Given to PcAddAdapterDevice: the wave and topology subdevices that BuildSubdevices installs.
constexpr ULONG kMaxSubdevices = 2;
// Used when the rate the USB driver reports at start is not a supported one.
constexpr uint32_t kFallbackRate = 48000;

struct AdapterContext : TaggedPoolObject<kAdapterContextTag> {
  PDEVICE_OBJECT deviceObject = nullptr;
  SubdeviceRegistry subdevices;
  ComReference<IResourceList> resourceList;
  uint32_t currentRate = 0;
  bool registered = false;
  UNICODE_STRING link{};  // the control interface's; empty when none is registered
};

// Created by the first AddDevice and deleted by DriverUnload; null before and after.
AdapterContext* context = nullptr;

AdapterExtension& ExtensionOf(PDEVICE_OBJECT device) {
  // The adapter's own extension starts right after the PORT_CLASS_DEVICE_EXTENSION_SIZE bytes the
  // port class library keeps at the start of DeviceExtension.
  return *reinterpret_cast<AdapterExtension*>(static_cast<uint8_t*>(device->DeviceExtension) +
                                              PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Completes with no data transferred and returns the status, so dispatch routines can return the
// call directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

template <class Interface>
ComReference<Interface> Query(IUnknown* object, const IID& iid) {
  ComReference<Interface> answer;
  // Callers only test the result: a null object or a failed query gives an empty reference, and
  // reset discards whatever the failed query left.
  if (object != nullptr && !NT_SUCCESS(object->QueryInterface(iid, answer.putVoid()))) answer.reset();
  return answer;
}

// ---- the USB driver's interface

NTSTATUS QueryUsbInterface(PDEVICE_OBJECT device, AdapterExtension& extension) {
  // The query writes into extension.usb, so the record starts out zeroed.
  std::memset(&extension.usb, 0, sizeof extension.usb);
  const NTSTATUS status = KiSendPnpRequest(device, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION& location) {
    location.Parameters.QueryInterface.InterfaceType = &GUID_PELLOX_USBAUDIO_INTERFACE;
    location.Parameters.QueryInterface.Size = sizeof(UsbAudioInterface);
    location.Parameters.QueryInterface.Version = kUsbAudioInterfaceVersion;
    location.Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&extension.usb);
    location.Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  });
  if (!NT_SUCCESS(status)) {
    // A failure leaves the record zeroed, so RetakeUsbReference finds no InterfaceReference and
    // does nothing.
    std::memset(&extension.usb, 0, sizeof extension.usb);
    return status;
  }
  // The interface arrives referenced; the flag lets the reference be released exactly once.
  extension.holdsReference = true;
  return STATUS_SUCCESS;
}

// Returns whether a reference was actually dropped; DispatchPnp uses that to decide whether to
// take it again.
bool ReleaseUsbReference(AdapterExtension& extension) {
  if (!extension.holdsReference) return false;
  extension.holdsReference = false;
  extension.usb.InterfaceDereference(extension.usb.Context);
  return true;
}

void RetakeUsbReference(AdapterExtension& extension) {
  if (extension.holdsReference || extension.usb.InterfaceReference == nullptr) return;
  extension.usb.InterfaceReference(extension.usb.Context);
  extension.holdsReference = true;
}

// ---- subdevices

using MiniportFactory = NTSTATUS (*)(IUnknown** miniport);

void Unregister(IUnknown* port) {
  // A port without IUnregisterSubdevice is left as it is.
  if (auto unregister = Query<IUnregisterSubdevice>(port, IID_IUnregisterSubdevice)) {
    unregister->UnregisterSubdevice(context->deviceObject, port);
  }
}

// The port of subdevice `name`, installed now or found in the registry; empty when it could not be
// installed (the failure is traced; the build goes on without it).
ComReference<IUnknown> InstallSubdevice(AdapterExtension& extension, const std::u16string& name,
                                        const CLSID& portClass, MiniportFactory factory) {
  SubdeviceHandles found;
  // A subdevice of this name already in the registry is reused, so building the same rate twice
  // installs nothing new.
  if (NT_SUCCESS(context->subdevices.Find(name, &found))) return std::move(found.port);
  ComReference<IPort> port;
  ComReference<IUnknown> miniport;
  // Port, miniport, Init with the USB interface as the adapter object, registration, then the
  // registry record. Each step runs only if the previous one succeeded, and the first failing
  // status is the one traced.
  NTSTATUS status = PcNewPort(port.put(), portClass);
  if (NT_SUCCESS(status)) status = factory(miniport.put());
  if (NT_SUCCESS(status)) {
    status = port->Init(context->deviceObject, nullptr, miniport.get(), AdapterObjectOf(&extension.usb),
                        context->resourceList.get());
  }
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(context->deviceObject, name.c_str(), port.get());
  if (NT_SUCCESS(status)) {
    status = context->subdevices.Add(name, port.get(), miniport.get());
    // Unrecorded, it could never be taken down again.
    if (!NT_SUCCESS(status)) Unregister(port.get());
  }
  if (!NT_SUCCESS(status)) {
    DbgPrintEx(kAdapterTraceComponent, kAdapterTraceLevel, "WDM: subdevice not installed %08X\n",
               static_cast<unsigned>(status));
    return {};
  }
  return ComReference<IUnknown>(port.detach());
}

void BuildSubdevices(uint32_t rate) {
  AdapterExtension& extension = ExtensionOf(context->deviceObject);
  // The rate is recorded even if installation fails, so a later Begin looks for subdevices under
  // this rate's names.
  context->currentRate = rate;
  // The miniports take it as their mode; 0 is the only one they describe.
  extension.usb.childIndex = 0;
  ComReference<IUnknown> wave = InstallSubdevice(extension, WaveSubdeviceName(rate), CLSID_PortWavePci,
                                                 WaveMiniport::Create);
  ComReference<IUnknown> topology = InstallSubdevice(extension, TopologySubdeviceName(rate), CLSID_PortTopology,
                                                     TopologyMiniport::Create);
  // Connections need both ends; if one is missing, the other stays registered without connections.
  if (!wave || !topology) return;
  // Two connections: the wave render bridge pin to the topology input, and the topology output to
  // the wave capture bridge pin.
  PcRegisterPhysicalConnection(context->deviceObject, wave.get(), kWaveRenderBridgePin, topology.get(),
                               kTopologyWaveInPin);
  PcRegisterPhysicalConnection(context->deviceObject, topology.get(), kTopologyWaveOutPin, wave.get(),
                               kWaveCaptureBridgePin);
}

// ---- the rate-change bracket

void RateChangeBegin(uint32_t newRate) {
  // Nothing happens unless both rates are supported and subdevices are registered, so a second
  // Begin without an End does nothing.
  if (!isSupportedRate(context->currentRate) || !isSupportedRate(newRate) || !context->registered) return;
  const std::u16string waveName = WaveSubdeviceName(context->currentRate);
  const std::u16string topologyName = TopologySubdeviceName(context->currentRate);
  SubdeviceHandles wave, topology;
  const bool haveWave = NT_SUCCESS(context->subdevices.Find(waveName, &wave));
  const bool haveTopology = NT_SUCCESS(context->subdevices.Find(topologyName, &topology));
  // The registry entries go first; the copies in wave and topology keep the ports usable for the
  // calls below.
  context->subdevices.Remove(waveName);
  context->subdevices.Remove(topologyName);
  // BuildSubdevices connects the pair only when both exist, so the connections are removed only
  // when both were found.
  if (haveWave && haveTopology) {
    PDEVICE_OBJECT device = context->deviceObject;
    if (auto fromWave = Query<IUnregisterPhysicalConnection>(wave.port.get(), IID_IUnregisterPhysicalConnection)) {
      fromWave->UnregisterPhysicalConnection(device, wave.port.get(), kWaveRenderBridgePin, topology.port.get(),
                                             kTopologyWaveInPin);
    }
    if (auto fromTopology =
            Query<IUnregisterPhysicalConnection>(topology.port.get(), IID_IUnregisterPhysicalConnection)) {
      fromTopology->UnregisterPhysicalConnection(device, topology.port.get(), kTopologyWaveOutPin, wave.port.get(),
                                                 kWaveCaptureBridgePin);
    }
  }
  // Whichever exists goes, so that no subdevice of the old rate stays behind the new ones.
  if (haveTopology) Unregister(topology.port.get());
  if (haveWave) Unregister(wave.port.get());
  // This is what lets RateChangeEnd build again.
  context->registered = false;
}

void RateChangeEnd(uint32_t newRate) {
  // An unsupported new rate rebuilds the current one. An End while still registered does nothing,
  // so an End without a Begin leaves the subdevices as they are.
  const uint32_t rate = isSupportedRate(newRate) ? newRate : context->currentRate;
  if (!isSupportedRate(rate) || context->registered) return;
  BuildSubdevices(rate);
  context->registered = true;
}

// Reads only what the request carries: a block too short for its rate word is no notice.
NTSTATUS ControlRequest(PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = location->Parameters.DeviceIoControl.InputBufferLength;
  const auto* block = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  constexpr size_t kRateOffset = offsetof(ControlBlock, bufferBytes);
  // The buffer must reach the end of the rate word at bufferBytes' offset. Each field is copied
  // with memcpy, so the buffer's alignment does not matter.
  if (context != nullptr && block != nullptr && length >= kRateOffset + sizeof(uint32_t)) {
    uint32_t group = 0, command = 0, rate = 0;
    std::memcpy(&group, block + offsetof(ControlBlock, group), sizeof group);
    std::memcpy(&command, block + offsetof(ControlBlock, command), sizeof command);
    std::memcpy(&rate, block + kRateOffset, sizeof rate);
    if (group == GROUP_GENERAL && command == general_command::AdapterRateChangeBegin) RateChangeBegin(rate);
    if (group == GROUP_GENERAL && command == general_command::AdapterRateChangeEnd) RateChangeEnd(rate);
  }
  // Every request is completed with success, including short blocks and commands other than the
  // two handled.
  return Complete(irp, STATUS_SUCCESS);
}

// ---- the device

void ForgetControlLink() {
  // A null Buffer means no link. RtlFreeUnicodeString leaves Buffer null, so a second call returns
  // here.
  if (context->link.Buffer == nullptr) return;
  IoSetDeviceInterfaceState(&context->link, 0);
  RtlFreeUnicodeString(&context->link);
}

// The device goes: what the registry holds belongs to it.
void ForgetDevice(PDEVICE_OBJECT device) {
  // Acts only for the device the context serves. The registry is cleared without unregistering
  // anything.
  if (context == nullptr || context->deviceObject != device) return;
  context->subdevices.Clear();
  context->registered = false;
  context->resourceList.reset();
  context->deviceObject = nullptr;
  ForgetControlLink();
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, IResourceList* resourceList) {
  PAGED_CODE();
  AdapterExtension& extension = ExtensionOf(device);
  // Drops any reference left from an earlier start, so that the new query does not hold a second
  // one.
  ReleaseUsbReference(extension);
  // Without MessageDispatch the miniports could not work: no interface, no start.
  NTSTATUS status = QueryUsbInterface(device, extension);
  if (!NT_SUCCESS(status)) return status;
  const uint32_t rate = isSupportedRate(extension.usb.initialRate) ? extension.usb.initialRate : kFallbackRate;

  ComReference<IPort> cyclic;
  // A wave cyclic port is created only to check that it offers IPortEvents, and is dropped at
  // once; without it the start fails with STATUS_UNSUCCESSFUL.
  status = PcNewPort(cyclic.put(), CLSID_PortWaveCyclic);
  if (NT_SUCCESS(status) && !Query<IPortEvents>(cyclic.get(), IID_IPortEvents)) status = STATUS_UNSUCCESSFUL;
  cyclic.reset();
  if (!NT_SUCCESS(status) || context == nullptr) {
    ReleaseUsbReference(extension);
    return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
  }

  context->deviceObject = device;
  // The list belongs to the caller, so the context takes its own reference before keeping it.
  resourceList->AddRef();
  context->resourceList.reset(resourceList);
  BuildSubdevices(rate);
  context->registered = true;
  // The start's result is that of enabling the control interface.
  return IoSetDeviceInterfaceState(&context->link, 1);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  if (context == nullptr) context = new AdapterContext();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Drops the link of an earlier device before registering one for this device.
  ForgetControlLink();
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, kControlInterfaceReference);
  IoRegisterDeviceInterface(physicalDeviceObject, &GUID_PELLOX_ADAPTER_INTERFACE, &reference, &context->link);
  // The library creates the device and calls StartDevice when it is started.
  return PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices,
                            kAdapterDeviceExtensionSize);
}

bool IsControlInterfaceOpen(const FILE_OBJECT& file) {
  constexpr std::u16string_view kReference(kControlInterfaceReference);
  // The name must be a backslash followed by the reference, so it is one unit longer than the
  // reference. A related file object rules the open out.
  const size_t units = file.FileName.Length / sizeof(WCHAR);
  if (file.RelatedFileObject != nullptr || file.FileName.Buffer == nullptr || units != kReference.size() + 1 ||
      file.FileName.Buffer[0] != u'\\') {
    return false;
  }
  // Letter case is folded for A to Z only.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (size_t i = 0; i < kReference.size(); ++i) {
    if (lower(file.FileName.Buffer[i + 1]) != lower(kReference[i])) return false;
  }
  return true;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  const PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Opens of the control interface complete here; every other open goes to the library.
  if (file != nullptr && IsControlInterfaceOpen(*file)) return Complete(irp, STATUS_SUCCESS);
  return PcDispatchIrp(device, irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  // Only IOCTL_ADAPTER_COMMAND is handled here; every other code goes to the library.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != IOCTL_ADAPTER_COMMAND) {
    return PcDispatchIrp(device, irp);
  }
  return ControlRequest(irp);
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
  DbgPrintEx(kAdapterTraceComponent, kAdapterTraceLevel, "\nWDM: ZelDispatchControlInternal YESSSSS");
  // Traces and passes every internal request on unchanged.
  return PcDispatchIrp(device, irp);
}

// In front of the library's: the USB driver refuses to be removed while the adapter holds its
// interface, so the adapter lets go when asked whether it may be removed, and takes it again when
// the removal does not happen.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  AdapterExtension& extension = ExtensionOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      // The reference is taken again only if this call released it and the library refused the
      // query.
      const bool released = ReleaseUsbReference(extension);
      const NTSTATUS status = PcDispatchIrp(device, irp);
      if (released && !NT_SUCCESS(status)) RetakeUsbReference(extension);
      return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      RetakeUsbReference(extension);
      return PcDispatchIrp(device, irp);
    case IRP_MN_REMOVE_DEVICE:
      // The reference and the context's hold on the device are dropped before the library
      // processes the removal.
      ReleaseUsbReference(extension);
      ForgetDevice(device);
      return PcDispatchIrp(device, irp);
    default:
      return PcDispatchIrp(device, irp);
  }
}

void DriverUnload(PDRIVER_OBJECT) {
  PAGED_CODE();
  if (context != nullptr) {
    // The link lives in the context, so it is disabled and freed before the context is deleted.
    ForgetControlLink();
    delete context;
    context = nullptr;
  }
  DbgPrintEx(kAdapterTraceComponent, kAdapterTraceLevel, "\nWDM: DriverUnload >>>>>>");
}

}  // namespace

NTSTATUS AdapterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  PAGED_CODE();
  DbgPrintEx(kAdapterTraceComponent, kAdapterTraceLevel,
             "[WDM Built version - " __DATE__ " " __TIME__ " TALVOR ]----------------------------------\n");
  const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  if (!NT_SUCCESS(status)) return status;
  // These replace the handlers that PcInitializeAdapterDriver installed, which is why they are set
  // after it succeeds; each one passes what it does not handle to PcDispatchIrp.
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// Both report 0 while no context exists, before the first AddDevice or after unload.
uint32_t AdapterCurrentRate() { return context != nullptr ? context->currentRate : 0; }
size_t AdapterRegistrySize() { return context != nullptr ? context->subdevices.size() : 0; }
