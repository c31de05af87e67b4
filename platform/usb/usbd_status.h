#pragma once
// USBD status codes: the outcome of a URB as a whole (URB_HEADER::Status) and of each isochronous
// packet. Bits 31-30: 00 success, 01 pending, 1x error.

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"

using USBD_STATUS = LONG;

constexpr USBD_STATUS usbdStatus(uint32_t code) { return static_cast<USBD_STATUS>(code); }

constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = usbdStatus(0x40000000);
// Requests the bus refuses before anything reaches the device.
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = usbdStatus(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = usbdStatus(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = usbdStatus(0x80000600);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = usbdStatus(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = usbdStatus(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = usbdStatus(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = usbdStatus(0xC0000011);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = usbdStatus(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = usbdStatus(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = usbdStatus(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = usbdStatus(0xC0020000);
constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = usbdStatus(0xC0001000);

constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }
constexpr bool USBD_ERROR(USBD_STATUS status) { return status < 0; }

// The IRP status the bus completes a request with, from the request's USBD status: what a
// function driver that looks only at the IRP learns.
constexpr NTSTATUS ntStatusOfUsbd(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  if (status == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
  if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (status == USBD_STATUS_INSUFFICIENT_RESOURCES) return STATUS_INSUFFICIENT_RESOURCES;
  if (status == USBD_STATUS_INVALID_URB_FUNCTION || status == USBD_STATUS_INVALID_PARAMETER ||
      status == USBD_STATUS_INVALID_PIPE_HANDLE)
    return STATUS_INVALID_PARAMETER;
  return STATUS_UNSUCCESSFUL;
}
