// libFuzzer target: arbitrary bytes as a configuration descriptor set, through everything that
// reads one: the walker, validation, USBD_ParseConfigurationDescriptorEx, the selection path
// (default interfaces, the select-configuration request, the bus driver's filling of its blocks
// and the 30-entry pipe list), the audio class reader and its unit graph, and the driver's check
// of the layout it needs. Besides the sanitizers, broken promises trap: a result outside the
// input or outside its own descriptor, a malformed set that some parser accepts, a request block
// outside its request, a refusal without a reason.

#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/usb/device_layout_check.h"
#include "platform/kernel/pool.h"
#include "platform/usb/audio_class_reader.h"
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

// Every reader on every descriptor, valid set or not: what a Whole read reports lies inside the
// descriptor it came from.
void readAudioDescriptors(const uint8_t* data, size_t size) {
  UsbDescriptorWalker walker(data, size);
  while (const USB_COMMON_DESCRIPTOR* d = walker.next()) {
    AudioControlHeader header;
    if (readAudioControlHeader(d, &header) == AudioRead::Whole)
      require(inside(header.interfaces, header.interfaceCount, d, d->bLength));
    AudioEntity entity;
    if (readAudioEntity(d, &entity) == AudioRead::Whole) {
      require(entity.sourceCount == 0 || inside(entity.sources, entity.sourceCount, d, d->bLength));
      if (entity.controls)
        require(inside(entity.controls, size_t{entity.controlSize} * entity.controlledChannels, d, d->bLength));
      for (unsigned channel = 0; channel <= entity.controlledChannels; ++channel) entity.controlsOf(static_cast<UCHAR>(channel));
    }
    AudioStreamingGeneral general;
    readAudioStreamingGeneral(d, &general);
    AudioFormatTypeI format;
    if (readAudioFormatTypeI(d, &format) == AudioRead::Whole) {
      require(inside(format.rates, format.rateCount ? format.rateCount * 3u : 6u, d, d->bLength));
      format.supports(48000);
    }
    AudioStreamingEndpoint endpoint;
    readAudioStreamingEndpoint(d, &endpoint);
  }
}

// The unit graph of every audio control interface: the walks end (a loop included) and what they
// find lies in the interface's body.
void walkUnitGraphs(const uint8_t* data, size_t size) {
  UsbDescriptorWalker walker(data, size);
  while (const USB_COMMON_DESCRIPTOR* d = walker.next()) {
    const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(d);
    InterfaceSpan span;
    if (!interface || !findInterfaceSpan(data, size, interface->bInterfaceNumber, interface->bAlternateSetting, &span))
      continue;
    // The first descriptor with that number and alternate setting, which a repeated one follows.
    require(span.descriptor <= interface && inside(span.body, span.bodyLength, data, size));
    const AudioControlGraph graph(span);
    UCHAR ids[8];
    size_t count = 0;
    UsbDescriptorWalker body(span.body, span.bodyLength);
    while (const USB_COMMON_DESCRIPTOR* e = body.next()) {
      AudioEntity entity;
      if (count < sizeof ids && readAudioEntity(e, &entity) == AudioRead::Whole) ids[count++] = entity.id;
    }
    for (size_t i = 0; i < count; ++i) {
      AudioEntity found;
      require(graph.find(ids[i], &found));
      require(found.sourceCount == 0 || inside(found.sources, found.sourceCount, span.body, span.bodyLength));
      UCHAR channels = 0;
      graph.channelsOf(ids[i], &channels);
      for (size_t j = 0; j < count; ++j) graph.feeds(ids[i], ids[j]);
    }
  }
}

void checkLayout(const uint8_t* data, size_t size) {
  char reason[160];
  reason[0] = '\0';
  if (!CheckDeviceLayout(data, size, reason, sizeof reason)) require(reason[0] != '\0' && std::memchr(reason, 0, sizeof reason));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the address sanitizer sees any read past the input.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size) std::memcpy(bytes.get(), data, size);

  walkRaw(bytes.get(), size);
  readAudioDescriptors(bytes.get(), size);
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
  if (!valid) return 0;
  walkUnitGraphs(bytes.get(), config->wTotalLength);
  checkLayout(bytes.get(), config->wTotalLength);
  return 0;
}
