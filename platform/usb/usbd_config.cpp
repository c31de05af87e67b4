/*
 * Finds interface descriptors in a configuration set and builds the select-configuration request
 * from a list of them. Both entry points first check the whole set with
 * validateConfigurationDescriptor through isValidSet. The search then walks the set with
 * UsbDescriptorWalker. The request builder only checks that each listed pointer lies inside the
 * set. It sizes the request in a first pass over the list and fills it in a second, packing each
 * interface block right after the previous one.
 */
#include "platform/usb/usbd_config.h"

#include <cstring>
#include <limits>

#include "platform/kernel/pool.h"
#include "platform/usb/descriptor_walker.h"

namespace {

// The list may hold up to this many entries; a further non-null entry makes the build return null.
constexpr size_t kMaxInterfaceListEntries = 256;

bool isValidSet(const USB_CONFIGURATION_DESCRIPTOR* config) {
  return config && NT_SUCCESS(validateConfigurationDescriptor(config, config->wTotalLength));
}

// An interface descriptor that lies whole inside the set (not necessarily one the walk reaches).
bool liesInside(const USB_CONFIGURATION_DESCRIPTOR* config, const USB_INTERFACE_DESCRIPTOR* descriptor) {
  auto begin = reinterpret_cast<uintptr_t>(config);
  auto at = reinterpret_cast<uintptr_t>(descriptor);
  // The first check keeps a fixed 9-byte record inside the set before any field is read; with
  // wTotalLength 100 it may start at offsets 0 to 91. The last check then holds its declared
  // bLength, which may be longer, to the set.
  if (at < begin || at - begin > config->wTotalLength - sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
  return descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
         descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
         at - begin + descriptor->bLength <= config->wTotalLength;
}

// -1 means any value: matches(-1, 3) and matches(3, 3) hold, matches(2, 3) does not.
bool matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* config, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol) {
  if (!isValidSet(config)) return nullptr;
  auto begin = reinterpret_cast<uintptr_t>(config);
  auto from = reinterpret_cast<uintptr_t>(start);
  if (from < begin || from - begin >= config->wTotalLength) return nullptr;

  UsbDescriptorWalker walker(config, config->wTotalLength);
  // The walk always starts at config, so the search steps on real descriptor boundaries even when
  // start falls inside a descriptor.
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    auto* interface = asInterfaceDescriptor(descriptor);
    // Anything asInterfaceDescriptor does not return as an interface, and every interface before
    // start, is skipped.
    if (!interface || reinterpret_cast<uintptr_t>(interface) < from) continue;
    if (matches(interfaceNumber, interface->bInterfaceNumber) && matches(alternateSetting, interface->bAlternateSetting) &&
        matches(interfaceClass, interface->bInterfaceClass) &&
        matches(interfaceSubClass, interface->bInterfaceSubClass) &&
        matches(interfaceProtocol, interface->bInterfaceProtocol))
      return const_cast<USB_INTERFACE_DESCRIPTOR*>(interface);
  }
  return nullptr;
}

URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* interfaceList) {
  if (!isValidSet(config) || !interfaceList) return nullptr;

  size_t entries = 0;
  // The header without interfaces; each entry adds a block sized for its endpoint count.
  size_t bytes = UNCONFIGURE_REQUEST_SIZE;
  for (; interfaceList[entries].InterfaceDescriptor; ++entries) {
    const USB_INTERFACE_DESCRIPTOR* descriptor = interfaceList[entries].InterfaceDescriptor;
    // Checked before bNumEndpoints is read from the descriptor.
    if (entries == kMaxInterfaceListEntries || !liesInside(config, descriptor)) return nullptr;
    bytes += GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
  }
  // The total must fit the URB header's 16-bit length, which the cast below relies on.
  if (entries == 0 || bytes > std::numeric_limits<USHORT>::max()) return nullptr;

  auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, bytes, USBD_POOL_TAG));
  if (!urb) return nullptr;
  // Fields not set below start zeroed.
  std::memset(urb, 0, bytes);
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(bytes), config);

  // Blocks lie back to back; the cursor advances by each block's Length, so an interface with more
  // pipes pushes the next block further.
  auto* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (size_t i = 0; i < entries; ++i) {
    const USB_INTERFACE_DESCRIPTOR* descriptor = interfaceList[i].InterfaceDescriptor;
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(cursor);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p)
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // The caller reaches its block through the entry.
    interfaceList[i].Interface = info;
    cursor += info->Length;
  }
  return urb;
}
