// libFuzzer target: arbitrary bytes as a configuration descriptor set, through everything that
// reads one: the walker, validation, USBD_ParseConfigurationDescriptorEx, and the selection path
// (default interfaces, the select-configuration request, the bus driver's filling of its blocks
// and the 30-entry pipe list). Besides the sanitizers, broken promises trap: a result outside the
// input, a malformed set that some parser accepts, a request block outside its request.

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/kernel/pool.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/usbd_config.h"

namespace {

constexpr size_t kMaxPipes = 30;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool inside(const void* p, size_t bytes, const void* base, size_t length) {
  auto at = reinterpret_cast<uintptr_t>(p);
  auto begin = reinterpret_cast<uintptr_t>(base);
  return at >= begin && at - begin <= length && bytes <= length - (at - begin);
}

void walkRaw(const uint8_t* data, size_t size) {
  UsbDescriptorWalker walker(data, size);
  while (const USB_COMMON_DESCRIPTOR* d = walker.next()) require(inside(d, d->bLength, data, size));
}

void parseEverything(USB_CONFIGURATION_DESCRIPTOR* config, size_t size, bool valid) {
  PVOID start = config;
  for (unsigned found = 0;; ++found) {
    USB_INTERFACE_DESCRIPTOR* d = USBD_ParseConfigurationDescriptorEx(config, start, -1, -1, -1, -1, -1);
    if (!d) return;
    require(valid && found < size / sizeof(USB_INTERFACE_DESCRIPTOR));
    require(inside(d, d->bLength, config, config->wTotalLength));
    USB_INTERFACE_DESCRIPTOR* same = USBD_ParseConfigurationDescriptorEx(
        config, config, d->bInterfaceNumber, d->bAlternateSetting, d->bInterfaceClass, d->bInterfaceSubClass,
        d->bInterfaceProtocol);
    require(same && same <= d);
    start = reinterpret_cast<uint8_t*>(d) + 1;
  }
}

void selectConfiguration(USB_CONFIGURATION_DESCRIPTOR* config, bool valid) {
  USBD_INTERFACE_LIST_ENTRY list[257];
  size_t count = 0;
  const NTSTATUS status = collectDefaultInterfaces(config, list, 257, &count);
  if (!valid) require(status == STATUS_DEVICE_DATA_ERROR);
  if (!NT_SUCCESS(status)) return;
  require(count == config->bNumInterfaces && list[count].InterfaceDescriptor == nullptr);

  URB* urb = USBD_CreateConfigurationRequestEx(config, list);
  if (!urb) return;  // too large for a 16-bit request length
  const size_t length = urb->UrbHeader.Length;
  require(fillConfigurationInterfaces(urb) == STATUS_SUCCESS);

  const USBD_PIPE_INFORMATION* pipes[kMaxPipes];
  size_t pipeCount = 0;
  for (size_t i = 0; i < count; ++i) {
    const USBD_INTERFACE_INFORMATION* info = list[i].Interface;
    require(inside(info, info->Length, urb, length));
    require(info->NumberOfPipes == list[i].InterfaceDescriptor->bNumEndpoints);
    pipeCount = appendPipes(info, pipes, pipeCount, kMaxPipes);
  }
  require(pipeCount <= kMaxPipes);
  for (size_t p = 0; p < pipeCount; ++p) require(inside(pipes[p], sizeof(USBD_PIPE_INFORMATION), urb, length));
  ExFreePoolWithTag(urb, USBD_POOL_TAG);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the address sanitizer sees any read past the input.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size) std::memcpy(bytes.get(), data, size);

  walkRaw(bytes.get(), size);
  const bool valid = NT_SUCCESS(validateConfigurationDescriptor(bytes.get(), size));
  if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.get());
  // The routines below take the set as read from the device: wTotalLength bytes are present.
  if (config->wTotalLength > size) {
    require(!valid);
    return 0;
  }
  parseEverything(config, size, valid);
  selectConfiguration(config, valid);
  return 0;
}
