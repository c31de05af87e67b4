// Descriptors, the configuration and the alternate settings.

#include "driver/usb/usb_control.h"

#include <cstring>

#include "driver/driver_trace.h"
#include "driver/usb/device_layout_check.h"
#include "driver/usb/pool_tags.h"
#include "driver/usb/submit_urb.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/interface_collection.h"
#include "platform/kernel/trace.h"
#include "platform/usb/usbd_config.h"

namespace {

// A pool copy of an interface information block, as long as its Length says.
USBD_INTERFACE_INFORMATION* CopyInterface(const USBD_INTERFACE_INFORMATION& info) {
  // Length covers the header plus NumberOfPipes pipe entries, so the copy keeps every pipe,
  // including those past the list's cap. Returns null when the pool is out of memory.
  auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, info.Length, kUsbInterfaceTag));
  if (copy != nullptr) std::memcpy(copy, &info, info.Length);
  return copy;
}

USBD_INTERFACE_INFORMATION* StubInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  constexpr size_t kBytes = GET_USBD_INTERFACE_SIZE(0);
  // Sized for zero pipe entries and zeroed, so NumberOfPipes is 0 and the stub contributes no
  // pipes.
  auto* stub = static_cast<USBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, kUsbInterfaceTag));
  if (stub == nullptr) return nullptr;
  std::memset(stub, 0, kBytes);
  stub->Length = kBytes;
  stub->InterfaceNumber = interfaceNumber;
  stub->AlternateSetting = alternateSetting;
  return stub;
}

}  // namespace

UsbControl::~UsbControl() { FreeDescriptors(); }

NTSTATUS UsbControl::ReadDescriptors() {
  PAGED_CODE();
  // Clears any previous start first. Early returns below leave partly filled state (the device
  // descriptor, and perhaps the configuration) for FreeDescriptors or the destructor to release.
  FreeDescriptors();
  UCHAR* bytes = nullptr;
  NTSTATUS status = GetDescriptor(lower_, USB_DEVICE_DESCRIPTOR_TYPE, 0, sizeof(USB_DEVICE_DESCRIPTOR), &bytes);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(&state_.device, bytes, sizeof state_.device);
  ExFreePoolWithTag(bytes, kUsbDescriptorTag);

  status = GetDescriptor(lower_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR), &bytes);
  if (!NT_SUCCESS(status)) return status;
  // Only wTotalLength is taken from the 9-byte header. That header buffer is freed before the
  // second read.
  const USHORT totalLength = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes)->wTotalLength;
  ExFreePoolWithTag(bytes, kUsbDescriptorTag);
  // A total below 9 could not even hold the header just read.
  if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
  // GetDescriptor insists on exactly totalLength bytes, so a device that keeps returning less
  // fails here after three attempts.
  status = GetDescriptor(lower_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, totalLength, &bytes);
  if (!NT_SUCCESS(status)) return status;
  // The set is outside input; nothing reads it before it is known to be whole.
  if (!NT_SUCCESS(validateConfigurationDescriptor(bytes, totalLength))) {
    ExFreePoolWithTag(bytes, kUsbDescriptorTag);
    return STATUS_DEVICE_DATA_ERROR;
  }
  // The state now owns the set. Later failures keep it there until FreeDescriptors.
  state_.configuration = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes);

  status = ReadString(state_.device.iManufacturer);
  // The product string is read only if the manufacturer string read succeeded.
  if (NT_SUCCESS(status)) status = ReadString(state_.device.iProduct);
  if (!NT_SUCCESS(status)) return status;
  // A device this driver cannot stream on is not configured at all.
  char reason[160];
  // Runs only after validation, so the layout check walks a set known to be whole.
  if (!CheckDeviceLayout(state_.configuration, totalLength, reason, sizeof reason)) {
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "DRV device refused: %s\n", reason);
    return STATUS_NOT_SUPPORTED;
  }
  return SelectConfiguration();
}

// Read to check the device answers them whole; the driver keeps no strings.
NTSTATUS UsbControl::ReadString(UCHAR index) {
  UCHAR* bytes = nullptr;
  // The first 4 bytes give the string's bLength in byte 0.
  NTSTATUS status = GetDescriptor(lower_, USB_STRING_DESCRIPTOR_TYPE, index, 4, &bytes);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR length = bytes[0];
  ExFreePoolWithTag(bytes, kUsbDescriptorTag);
  // For example, a bLength of 26 leads to a second read of exactly 26 bytes. A bLength below 4 is
  // rejected without a second read.
  if (length < 4) return STATUS_DEVICE_DATA_ERROR;
  status = GetDescriptor(lower_, USB_STRING_DESCRIPTOR_TYPE, index, length, &bytes);
  if (NT_SUCCESS(status)) ExFreePoolWithTag(bytes, kUsbDescriptorTag);
  return status;
}

NTSTATUS UsbControl::SelectConfiguration() {
  PAGED_CODE();
  USB_CONFIGURATION_DESCRIPTOR* config = state_.configuration;
  if (config == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG count = config->bNumInterfaces;
  if (count == 0) return STATUS_INSUFFICIENT_RESOURCES;

  // One entry beyond count, as the terminator USBD_CreateConfigurationRequestEx expects.
  // collectDefaultInterfaces receives count + 1 as its capacity.
  const size_t listBytes = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(ExAllocatePoolWithTag(NonPagedPool, listBytes, kUsbRequestTag));
  auto* interfaces = static_cast<USBD_INTERFACE_INFORMATION**>(
      ExAllocatePoolWithTag(NonPagedPool, count * sizeof(USBD_INTERFACE_INFORMATION*), kUsbInterfaceTag));
  size_t found = 0;
  // Both allocations are checked together. Whichever one succeeded is freed at the end.
  NTSTATUS status = list && interfaces ? collectDefaultInterfaces(config, list, count + 1, &found)
                                       : STATUS_INSUFFICIENT_RESOURCES;
  // After creation, each list[i].Interface points into this URB. Those entries receive the pipe
  // handles when the submit completes.
  URB* urb = NT_SUCCESS(status) ? USBD_CreateConfigurationRequestEx(config, list) : nullptr;
  if (NT_SUCCESS(status) && urb == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = SubmitUrb(lower_, urb);

  if (NT_SUCCESS(status)) {
    // Must run before the handle is stored, because FreeInterfaces nulls configurationHandle.
    FreeInterfaces();
    state_.configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // Copies are taken while the URB still exists, since list[i].Interface points into it. A
    // failed copy leaves a null slot that StoredInterface skips.
    for (ULONG i = 0; i < count; ++i) interfaces[i] = CopyInterface(*list[i].Interface);
    state_.interfaces = interfaces;
    state_.interfaceCount = count;
    // The array now belongs to the state, so it must not be freed below.
    interfaces = nullptr;
    for (ULONG i = 0; i < count; ++i)
      if (state_.interfaces[i] == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    RebuildPipeList();
  }
  // The URB came from USBD_CreateConfigurationRequestEx, so it has no driver tag to free it with.
  if (urb != nullptr) ExFreePool(urb);
  if (interfaces != nullptr) ExFreePoolWithTag(interfaces, kUsbInterfaceTag);
  if (list != nullptr) ExFreePoolWithTag(list, kUsbRequestTag);
  return status;
}

// Returns the slot's address so SelectInterface can swap in the new copy in place.
USBD_INTERFACE_INFORMATION** UsbControl::StoredInterface(UCHAR interfaceNumber) {
  for (ULONG i = 0; i < state_.interfaceCount; ++i) {
    // A slot whose copy could not be allocated matches no interface.
    if (state_.interfaces[i] != nullptr && state_.interfaces[i]->InterfaceNumber == interfaceNumber)
      return &state_.interfaces[i];
  }
  return nullptr;
}

NTSTATUS UsbControl::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  PAGED_CODE();
  USB_CONFIGURATION_DESCRIPTOR* config = state_.configuration;
  // After Unconfigure the set remains but the handle is null, so both are checked.
  if (config == nullptr || state_.configurationHandle == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  const USB_INTERFACE_DESCRIPTOR* descriptor =
      USBD_ParseConfigurationDescriptorEx(config, config, interfaceNumber, alternateSetting, -1, -1, -1);
  USBD_INTERFACE_INFORMATION** stored = StoredInterface(interfaceNumber);
  if (descriptor == nullptr || stored == nullptr) return STATUS_INVALID_PARAMETER;

  // Sized from the descriptor's endpoint count. For example, one endpoint leaves room for one pipe
  // entry.
  const size_t bytes = GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
  auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kUsbRequestTag));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, bytes);
  UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(bytes), state_.configurationHandle, interfaceNumber,
                                 alternateSetting);
  USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
  info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
  info.NumberOfPipes = descriptor->bNumEndpoints;
  for (ULONG p = 0; p < info.NumberOfPipes; ++p) info.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;

  NTSTATUS status = SubmitUrb(lower_, urb);
  // The copy is taken from inside the URB before the URB is freed.
  USBD_INTERFACE_INFORMATION* replacement =
      NT_SUCCESS(status) ? CopyInterface(info) : StubInterface(interfaceNumber, alternateSetting);
  ExFreePoolWithTag(urb, kUsbRequestTag);
  if (replacement == nullptr && NT_SUCCESS(status)) status = STATUS_INSUFFICIENT_RESOURCES;
  // The old copy is freed whatever happened. If the replacement could not be allocated, the slot
  // is left null.
  ExFreePoolWithTag(*stored, kUsbInterfaceTag);
  *stored = replacement;
  RebuildPipeList();
  return status;
}

// Rebuilt from empty in interface order, with appendPipes capped at kMaxPipes. Pipes past the cap
// are dropped, as the 30-pipe test shows.
void UsbControl::RebuildPipeList() {
  state_.pipeCount = 0;
  for (ULONG i = 0; i < state_.interfaceCount; ++i)
    state_.pipeCount = static_cast<ULONG>(appendPipes(state_.interfaces[i], state_.pipes, state_.pipeCount, kMaxPipes));
}

NTSTATUS UsbControl::ResetPipe(USBD_PIPE_HANDLE pipe) {
  PAGED_CODE();
  if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
  URB urb{};
  urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbPipeRequest.PipeHandle = pipe;
  const NTSTATUS status = SubmitUrb(lower_, &urb);
  // Any success code is reported as STATUS_SUCCESS.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS UsbControl::Unconfigure() {
  PAGED_CODE();
  // A zeroed, URB-aligned stack buffer. Passing a null configuration descriptor makes the request
  // an unconfigure.
  alignas(URB) UCHAR request[UNCONFIGURE_REQUEST_SIZE] = {};
  auto* urb = reinterpret_cast<URB*>(request);
  UsbBuildSelectConfigurationRequest(urb, UNCONFIGURE_REQUEST_SIZE, nullptr);
  const NTSTATUS status = SubmitUrb(lower_, urb);
  // The copies, handle and pipe list go even when the submit failed.
  FreeInterfaces();
  return status;
}

void UsbControl::FreeInterfaces() {
  for (ULONG i = 0; i < state_.interfaceCount; ++i)
    if (state_.interfaces[i] != nullptr) ExFreePoolWithTag(state_.interfaces[i], kUsbInterfaceTag);
  if (state_.interfaces != nullptr) ExFreePoolWithTag(state_.interfaces, kUsbInterfaceTag);
  state_.interfaces = nullptr;
  state_.interfaceCount = 0;
  // Resetting pipeCount keeps anyone from using pipe pointers into the freed copies.
  state_.pipeCount = 0;
  state_.configurationHandle = nullptr;
}

void UsbControl::FreeDescriptors() {
  FreeInterfaces();
  if (state_.configuration != nullptr) ExFreePoolWithTag(state_.configuration, kUsbDescriptorTag);
  state_.configuration = nullptr;
  // Zeroes the device descriptor so a later start begins from nothing.
  state_.device = USB_DEVICE_DESCRIPTOR{};
}
