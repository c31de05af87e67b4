#pragma once
// USB request blocks as the function driver hands them to the bus driver with
// IOCTL_INTERNAL_USB_SUBMIT_URB (the URB is the next stack location's Argument1). URBs never leave
// the kernel, so the layouts are our own: the fields keep the order the drivers know, fields that
// hold addresses or handles are pointer-wide, and sizes are taken with sizeof of these records.
//
// Size mapping. With 32-bit pointers and handles, a select-interface request is 36 + 20·n bytes, an
// interface information block 16 + 20·n and an isochronous transfer 96 + 12·packets (one spare
// packet descriptor). With pointer-wide fields the same quantities are
//   GET_USBD_INTERFACE_SIZE(n)            = offsetof(USBD_INTERFACE_INFORMATION, Pipes) + n·sizeof(pipe)
//   GET_SELECT_INTERFACE_REQUEST_SIZE(n)  = offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(n)
//   GET_ISO_URB_SIZE(packets)             = sizeof(_URB_ISOCH_TRANSFER) + packets·sizeof(packet descriptor)
// so 16 ↔ offsetof(USBD_INTERFACE_INFORMATION, Pipes), 20 ↔ sizeof(USBD_PIPE_INFORMATION),
// 96 ↔ sizeof(_URB_ISOCH_TRANSFER) (which holds one packet descriptor) and 12 ↔
// sizeof(USBD_ISO_PACKET_DESCRIPTOR), still 12 bytes. The 24-byte unconfigure request is
// UNCONFIGURE_REQUEST_SIZE (a select-configuration request without interfaces), and the 80-byte
// descriptor and class requests are sizeof of their records.

#include <cstddef>

#include "platform/base/basetypes.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_status.h"

struct MDL;

constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x4;

enum USBD_PIPE_TYPE : int32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

// Largest transfer a pipe accepts unless the driver asks for less.
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

struct URB_HEADER {
  USHORT Length;    // bytes of the whole request, set by the caller
  USHORT Function;  // URB_FUNCTION_*
  USBD_STATUS Status;  // set by the bus driver
};

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;  // from the endpoint descriptor
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;  // set by the bus driver
  ULONG MaximumTransferSize;    // set by the caller
  ULONG PipeFlags;
};

struct USBD_INTERFACE_INFORMATION {
  USHORT Length;  // GET_USBD_INTERFACE_SIZE(NumberOfPipes)
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;     // this and the following fields are set by the bus driver
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes entries; the block's Length covers them
};

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;        // in the transfer buffer, set by the caller
  ULONG Length;        // set by the bus driver for IN transfers: bytes received
  USBD_STATUS Status;  // set by the bus driver
};

// One entry per interface for USBD_CreateConfigurationRequestEx; the list ends with a null
// InterfaceDescriptor. Interface is filled in by the routine and points into the new URB.
struct USBD_INTERFACE_LIST_ENTRY {
  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
  USBD_INTERFACE_INFORMATION* Interface;
};

struct _URB_SELECT_CONFIGURATION {
  URB_HEADER Hdr;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // set by the bus driver
  USBD_INTERFACE_INFORMATION Interface;  // first of the blocks that follow back to back
};

struct _URB_SELECT_INTERFACE {
  URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  URB_HEADER Hdr;
  ULONG TransferBufferLength;  // in: bytes asked; out: bytes received
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  URB_HEADER Hdr;
  ULONG TransferFlags;  // USBD_TRANSFER_DIRECTION_IN for device-to-host
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  UCHAR RequestTypeReservedBits;  // recipient bits of bmRequestType
  UCHAR Request;
  USHORT Value;
  USHORT Index;
};

struct _URB_PIPE_REQUEST {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
};

struct _URB_ISOCH_TRANSFER {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;  // set by the bus driver: packets with an error status
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];  // NumberOfPackets entries
};

union URB {
  URB_HEADER UrbHeader;
  _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  _URB_SELECT_INTERFACE UrbSelectInterface;
  _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
};
using PURB = URB*;

static_assert(sizeof(URB_HEADER) == 8);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);

constexpr size_t GET_USBD_INTERFACE_SIZE(size_t pipes) {
  return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
}
constexpr size_t GET_SELECT_INTERFACE_REQUEST_SIZE(size_t pipes) {
  return offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
}
constexpr size_t GET_ISO_URB_SIZE(size_t packets) {
  return sizeof(_URB_ISOCH_TRANSFER) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}
constexpr size_t UNCONFIGURE_REQUEST_SIZE = offsetof(_URB_SELECT_CONFIGURATION, Interface);

// Request builders, as the drivers use them: each sets the header and the named fields and leaves
// the rest of the caller's (zeroed) request alone.
inline void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PVOID buffer, MDL* mdl, ULONG bufferLength,
                                         URB* link) {
  auto& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.Hdr.Length = length;
  r.TransferBufferLength = bufferLength;
  r.TransferBuffer = buffer;
  r.TransferBufferMDL = mdl;
  r.UrbLink = link;
  r.Index = index;
  r.DescriptorType = descriptorType;
  r.LanguageId = languageId;
}

// `function` is URB_FUNCTION_CLASS_INTERFACE or URB_FUNCTION_CLASS_ENDPOINT.
inline void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                  MDL* mdl, ULONG bufferLength, URB* link) {
  auto& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Function = function;
  r.Hdr.Length = length;
  r.TransferFlags = transferFlags;
  r.TransferBufferLength = bufferLength;
  r.TransferBuffer = buffer;
  r.TransferBufferMDL = mdl;
  r.UrbLink = link;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
}

// `urb` holds GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) bytes; the caller sets the interface
// block's Length and pipe fields it wants.
inline void UsbBuildSelectInterfaceRequest(URB* urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
  auto& r = urb->UrbSelectInterface;
  r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  r.Hdr.Length = length;
  r.ConfigurationHandle = configurationHandle;
  r.Interface.InterfaceNumber = interfaceNumber;
  r.Interface.AlternateSetting = alternateSetting;
}

// With a null descriptor and UNCONFIGURE_REQUEST_SIZE this is the unconfigure request.
inline void UsbBuildSelectConfigurationRequest(URB* urb, USHORT length, USB_CONFIGURATION_DESCRIPTOR* descriptor) {
  auto& r = urb->UrbSelectConfiguration;
  r.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  r.Hdr.Length = length;
  r.ConfigurationDescriptor = descriptor;
}

