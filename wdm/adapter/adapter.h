#pragma once
// The audio adapter driver: its entry, its device, the start that binds it to the USB driver and
// builds the rate-bound subdevices, the control interface through which user mode brackets a
// rate change, its own Plug and Play handling, and unload.
//
// One adapter context per driver, made by the first AddDevice and freed at unload: the device
// object, the subdevice registry, the start's resources, the rate the subdevices were built for,
// whether they are registered, and the control interface's link. The context and its registry
// persist across stop and start; the registry is emptied when the device is removed, so that the
// next device builds ports of its own.
//
// Levels: all passive, in the requesting thread; requests come one at a time (the only caller of
// the control interface brackets each rate change; Plug and Play serialises the rest).

#include <cstdint>

#include "formats/usb_audio_interface.h"
#include "platform/kernel/io.h"
#include "platform/portcls/portcls.h"

// The adapter's part of its device extension, after the port class library's.
struct AdapterExtension {
  UsbAudioInterface usb;     // filled by the interface query; the miniports' adapter object
  bool holdsReference;       // the interface reference the query took is still ours
};
constexpr ULONG kAdapterDeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension);

// The reference string of the control interface; an open of "\" and this is the control
// interface's, served by the adapter itself.
constexpr char16_t kControlInterfaceReference[] = u"ZELTALVORPortClassRefName";

// The driver's entry (the loadable driver exports it as DriverEntry).
NTSTATUS AdapterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// For tests: the rate the current subdevices were built for and the registry's entries; 0 without
// a context.
uint32_t AdapterCurrentRate();
size_t AdapterRegistrySize();
