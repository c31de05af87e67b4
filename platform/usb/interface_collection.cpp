/*
 * Prepares the interface and pipe information that selecting a configuration passes between the
 * function driver and the bus driver. collectDefaultInterfaces validates the set, walks it once to
 * record the first alternate-0 descriptor of each interface number, and lists them in number order
 * with a null terminator. appendPipes copies pointers to an interface block's pipes into the
 * caller's flat array. fillConfigurationInterfaces steps through a select-configuration URB's
 * variable-length blocks with nextConfigurationInterface and fills each with
 * fillInterfaceInformation, then checks that the blocks tile the request exactly.
 */
#include "platform/usb/interface_collection.h"

#include <array>

#include "platform/usb/descriptor_walker.h"
#include "platform/usb/usbd_config.h"

namespace {

// One slot per possible bInterfaceNumber, a UCHAR, so indexing by it never leaves the array.
constexpr size_t kInterfaceNumbers = 256;
// The size of an interface block with no pipe entries, i.e. the fixed part every block has.
constexpr size_t kFixedInterfaceBytes = GET_USBD_INTERFACE_SIZE(0);

}  // namespace

NTSTATUS collectDefaultInterfaces(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list,
                                  size_t capacity, size_t* count) {
  *count = 0;
  // Validated before any walk, so the walker below can trust each descriptor's length.
  if (!config || !NT_SUCCESS(validateConfigurationDescriptor(config, config->wTotalLength)))
    return STATUS_DEVICE_DATA_ERROR;
  const size_t wanted = config->bNumInterfaces;
  // Capacity must also hold the terminator: two interfaces need three entries.
  if (wanted == 0 || capacity < wanted + 1) return STATUS_INSUFFICIENT_RESOURCES;

  // One walk finds the first alternate-0 descriptor of every interface number, which is what
  // searching number by number from 0 would find.
  std::array<USB_INTERFACE_DESCRIPTOR*, kInterfaceNumbers> firstDefault{};
  UsbDescriptorWalker walker(config, config->wTotalLength);
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    auto* interface = asInterfaceDescriptor(descriptor);
    // Only the first alternate-0 descriptor of a number is kept; a later duplicate is ignored.
    if (interface && interface->bAlternateSetting == 0 && !firstDefault[interface->bInterfaceNumber])
      firstDefault[interface->bInterfaceNumber] = const_cast<USB_INTERFACE_DESCRIPTOR*>(interface);
  }

  size_t found = 0;
  // Numbers with gaps are still taken in ascending order, and once bNumInterfaces are found, any
  // higher numbers are left out.
  for (size_t number = 0; number < kInterfaceNumbers && found < wanted; ++number) {
    if (firstDefault[number]) list[found++] = {firstDefault[number], nullptr};
  }
  // Entries may already be written here, but *count stays 0.
  if (found < wanted) return STATUS_INSUFFICIENT_RESOURCES;
  // The terminator that marks the end of the list.
  list[found] = {nullptr, nullptr};
  *count = found;
  return STATUS_SUCCESS;
}

size_t appendPipes(const USBD_INTERFACE_INFORMATION* info, const USBD_PIPE_INFORMATION** pipes, size_t count,
                   size_t capacity) {
  // A null block or one shorter than the fixed part adds nothing, and the count comes back
  // unchanged.
  if (!info || info->Length < kFixedInterfaceBytes) return count;
  // For example, Length = fixed part + 3 pipe entries gives 3. NumberOfPipes of 5 still takes 3,
  // and NumberOfPipes of 2 takes 2.
  size_t inside = (info->Length - kFixedInterfaceBytes) / sizeof(USBD_PIPE_INFORMATION);
  if (info->NumberOfPipes < inside) inside = info->NumberOfPipes;
  // The entries point into `info`'s own storage.
  for (size_t p = 0; p < inside && count < capacity; ++p) pipes[count++] = &info->Pipes[p];
  return count;
}

USBD_INTERFACE_INFORMATION* nextConfigurationInterface(URB* urb, USBD_INTERFACE_INFORMATION* previous) {
  auto* base = reinterpret_cast<UCHAR*>(urb);
  const size_t total = urb->UrbHeader.Length;
  // The first block sits right after the fixed part of the select-configuration request. Each
  // later one starts previous->Length bytes after the one before, a length already checked when
  // that block was returned.
  size_t offset = previous ? static_cast<size_t>(reinterpret_cast<UCHAR*>(previous) - base) + previous->Length
                           : UNCONFIGURE_REQUEST_SIZE;
  // The fixed part must fit before its Length field is read.
  if (offset + kFixedInterfaceBytes > total) return nullptr;
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
  // A Length below the fixed part is rejected. A Length of 0 would make the next call return the
  // same block again.
  if (info->Length < kFixedInterfaceBytes || offset + info->Length > total) return nullptr;
  return info;
}

NTSTATUS fillInterfaceInformation(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_INFORMATION* info) {
  if (!config || !NT_SUCCESS(validateConfigurationDescriptor(config, config->wTotalLength)))
    return STATUS_DEVICE_DATA_ERROR;
  // The -1 arguments match any class, subclass and protocol, so only number and alternate setting
  // select the descriptor.
  USB_INTERFACE_DESCRIPTOR* interface = USBD_ParseConfigurationDescriptorEx(
      config, config, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
  if (!interface) return STATUS_INVALID_PARAMETER;
  // Checked before any field is written, so a too-small block is left untouched.
  if (info->Length < GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints)) return STATUS_BUFFER_TOO_SMALL;

  info->Class = interface->bInterfaceClass;
  info->SubClass = interface->bInterfaceSubClass;
  info->Protocol = interface->bInterfaceProtocol;
  info->NumberOfPipes = interface->bNumEndpoints;

  // The validated set holds exactly bNumEndpoints endpoint descriptors before the next interface.
  auto* end = reinterpret_cast<UCHAR*>(config) + config->wTotalLength;
  auto* from = reinterpret_cast<UCHAR*>(interface);
  UsbDescriptorWalker walker(from, static_cast<size_t>(end - from));
  // Discards the first descriptor of the walk, the interface descriptor at `from` itself.
  walker.next();
  ULONG pipe = 0;
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    // Stops at the next interface or once NumberOfPipes entries are filled. Class-specific
    // descriptors in between are skipped below.
    if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE || pipe == info->NumberOfPipes) break;
    const USB_ENDPOINT_DESCRIPTOR* endpoint = asEndpointDescriptor(descriptor);
    if (!endpoint) continue;
    USBD_PIPE_INFORMATION& p = info->Pipes[pipe++];
    p.MaximumPacketSize = endpoint->wMaxPacketSize;
    p.EndpointAddress = endpoint->bEndpointAddress;
    p.Interval = endpoint->bInterval;
    // The low two bits of bmAttributes give the transfer type, in the same order as the
    // USBD_PIPE_TYPE values.
    p.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
  }
  // Fewer endpoint descriptors than bNumEndpoints means the set is malformed.
  return pipe == info->NumberOfPipes ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS fillConfigurationInterfaces(URB* urb) {
  auto& request = urb->UrbSelectConfiguration;
  // Starts at the fixed part and adds each block's Length, so a request that is exactly tiled ends
  // equal to Hdr.Length.
  size_t covered = UNCONFIGURE_REQUEST_SIZE;
  USBD_INTERFACE_INFORMATION* info = nullptr;
  while ((info = nextConfigurationInterface(urb, info))) {
    NTSTATUS status = fillInterfaceInformation(request.ConfigurationDescriptor, info);
    if (!NT_SUCCESS(status)) return status;
    covered += info->Length;
  }
  // For example, trailing bytes too short to be a block stop the walk, and `covered` then falls
  // short of Hdr.Length.
  if (covered == UNCONFIGURE_REQUEST_SIZE || covered != request.Hdr.Length) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}
