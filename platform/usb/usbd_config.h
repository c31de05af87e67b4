#pragma once
// The USBD configuration routines a function driver calls to find interfaces in its configuration
// descriptor and to build the select-configuration request. `config` always points to the whole
// set as read from the device: a buffer of at least config->wTotalLength bytes. Both routines
// validate the set first (validateConfigurationDescriptor) and treat a malformed one as no match.

#include "platform/base/basetypes.h"
#include "platform/kernel/pool.h"
#include "platform/usb/urb.h"

// Pool tag of the requests USBD_CreateConfigurationRequestEx allocates; the caller frees the
// request with ExFreePool or ExFreePoolWithTag(urb, USBD_POOL_TAG).
constexpr ULONG USBD_POOL_TAG = KiPoolTag("USBD");

// Any level. The first interface descriptor at or after `start` (an address inside the set, usually
// `config` itself) that matches every criterion not given as -1. Null when nothing matches, when
// `start` lies outside the set, or when the set is malformed.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* config, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);

// Passive or dispatch level. Builds a select-configuration request for the interfaces of
// `interfaceList` (ended by a null InterfaceDescriptor, at most 256 entries): one interface block
// per entry, sized for its bNumEndpoints pipes, with Length, InterfaceNumber, AlternateSetting,
// NumberOfPipes and each pipe's MaximumTransferSize (USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE) set, and
// each entry's Interface pointing at its block. Null when the set is malformed, an entry's
// descriptor is not an interface descriptor inside the set, the list is empty or too long, the
// request would not fit a 16-bit length, or the pool has no memory.
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* interfaceList);
