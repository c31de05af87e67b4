// The bus driver's configuration requests: the device is told first, and only once it accepted
// do the pipes change, so a refused request leaves the pipes as they were.

#include <cstring>

#include "platform/kernel/pool.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/usb_bus.h"

namespace {

// Pool tag for the stored copy of the configuration descriptor; replaceConfiguration frees with
// the same tag, so any block it takes must come from this tag.
constexpr ULONG kConfigurationTag = KiPoolTag("UsbC");

}  // namespace

// The bus owns the pointer it is given, and the block it held is freed first. Passing null leaves
// no configuration held, which selectInterface then refuses.
void UsbBus::replaceConfiguration(USB_CONFIGURATION_DESCRIPTOR* configuration) {
  if (configuration_ != nullptr) ExFreePoolWithTag(configuration_, kConfigurationTag);
  configuration_ = configuration;
}

// Every listed interface at alternate setting 0, which SET_CONFIGURATION puts the device in; the
// drivers ask for nothing else.
USBD_STATUS UsbBus::selectConfiguration(URB* urb) {
  _URB_SELECT_CONFIGURATION& request = urb->UrbSelectConfiguration;
  // The unconfigure form is the shortest request, so this is the only size check that a null
  // descriptor needs.
  if (request.Hdr.Length < UNCONFIGURE_REQUEST_SIZE) return USBD_STATUS_INVALID_PARAMETER;

  // A null descriptor means unconfigure: SET_CONFIGURATION with value 0.
  if (request.ConfigurationDescriptor == nullptr) {
    USBD_STATUS status =
        control(USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_DEVICE, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0, nullptr)
            .status;
    // The pipes go whatever the device answered: one that has gone has no configuration either.
    controller_.closeAllPipes();
    replaceConfiguration(nullptr);
    // A cleared handle can never again equal configuration_, so later select-interface requests
    // made with it are refused.
    request.ConfigurationHandle = nullptr;
    return status;
  }

  // Every alternate setting is checked before the device is told anything, so a refused list
  // changes neither the device nor the pipes.
  if (!NT_SUCCESS(fillConfigurationInterfaces(urb))) return USBD_STATUS_INVALID_PARAMETER;
  for (USBD_INTERFACE_INFORMATION* info = nullptr; (info = nextConfigurationInterface(urb, info));) {
    if (info->AlternateSetting != 0) return USBD_STATUS_INVALID_PARAMETER;
  }
  // The bus keeps its own copy of wTotalLength bytes so that configuration_ outlives the caller's
  // buffer. It is allocated before SET_CONFIGURATION, so running out of memory leaves the device
  // untouched.
  const USB_CONFIGURATION_DESCRIPTOR* descriptor = request.ConfigurationDescriptor;
  auto* copy = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(
      ExAllocatePoolWithTag(NonPagedPool, descriptor->wTotalLength, kConfigurationTag));
  if (copy == nullptr) return USBD_STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, descriptor, descriptor->wTotalLength);

  USBD_STATUS status = control(USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_DEVICE, USB_REQUEST_SET_CONFIGURATION,
                               descriptor->bConfigurationValue, 0, 0, nullptr)
                           .status;
  // On refusal the copy is dropped and the old configuration_ and pipes stay as they were.
  if (USBD_ERROR(status)) {
    ExFreePoolWithTag(copy, kConfigurationTag);
    return status;
  }
  // Old pipes are closed first, so their queued transfers complete as aborted before any endpoint
  // is reopened for the new configuration.
  controller_.closeAllPipes();
  replaceConfiguration(copy);
  for (USBD_INTERFACE_INFORMATION* info = nullptr; (info = nextConfigurationInterface(urb, info));) {
    // The handle points into interfaceHandles_, indexed by the interface's own number.
    info->InterfaceHandle = &interfaceHandles_[info->InterfaceNumber];
    controller_.openPipes(*info);
  }
  // The handle is the address of the stored copy, and selectInterface accepts only this exact
  // value.
  request.ConfigurationHandle = configuration_;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::selectInterface(URB* urb) {
  _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
  constexpr size_t kInterfaceOffset = offsetof(_URB_SELECT_INTERFACE, Interface);
  // The header must cover a zero-pipe request, the interface block must be at least its zero-pipe
  // size, and that block must end inside Hdr.Length. For example, an offset of 24 plus a Length of
  // 60 is refused when Hdr.Length is 80.
  if (request.Hdr.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(0) || request.Interface.Length < GET_USBD_INTERFACE_SIZE(0) ||
      kInterfaceOffset + request.Interface.Length > request.Hdr.Length)
    return USBD_STATUS_INVALID_PARAMETER;
  // After unconfigure, configuration_ is null, so every handle is refused.
  if (configuration_ == nullptr || request.ConfigurationHandle != configuration_) return USBD_STATUS_INVALID_PARAMETER;
  USBD_INTERFACE_INFORMATION& info = request.Interface;
  if (!NT_SUCCESS(fillInterfaceInformation(configuration_, &info))) return USBD_STATUS_INVALID_PARAMETER;

  USBD_STATUS status = control(USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE,
                               info.AlternateSetting, info.InterfaceNumber, 0, nullptr)
                           .status;
  // A refused SET_INTERFACE leaves the interface's current pipes open.
  if (USBD_ERROR(status)) return status;
  // Only this interface's pipes are closed; pipes of other interfaces keep their queued transfers.
  controller_.closePipes(info.InterfaceNumber);
  info.InterfaceHandle = &interfaceHandles_[info.InterfaceNumber];
  controller_.openPipes(info);
  return USBD_STATUS_SUCCESS;
}
