// The bus driver's control requests that are one setup packet each: descriptors, audio class
// requests and the reset of a pipe.

#include <limits>

#include "platform/usb/usb_bus.h"

namespace {

// What every data-carrying control request needs before its buffer is handed to the device.
template <class Request>
bool hasUsableBuffer(const Request& request) {
  return request.Hdr.Length >= sizeof request && request.TransferBufferMDL == nullptr && request.UrbLink == nullptr &&
         request.TransferBufferLength <= std::numeric_limits<USHORT>::max() &&
         (request.TransferBufferLength == 0 || request.TransferBuffer != nullptr);
}

}  // namespace

UsbPacketResult UsbBus::control(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length,
                                void* data) {
  if (!controller_.connected()) return {USBD_STATUS_DEVICE_GONE, 0};
  UsbPacketResult result = device_.controlTransfer({requestType, request, value, index, length}, data);
  if (result.status == USBD_STATUS_DEVICE_GONE) controller_.disconnect();
  return result;
}

USBD_STATUS UsbBus::getDescriptor(_URB_CONTROL_DESCRIPTOR_REQUEST& request) {
  if (!hasUsableBuffer(request)) return USBD_STATUS_INVALID_PARAMETER;
  UsbPacketResult result =
      control(USB_REQUEST_DEVICE_TO_HOST | USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_DEVICE,
              USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(request.DescriptorType << 8 | request.Index),
              request.LanguageId, static_cast<USHORT>(request.TransferBufferLength), request.TransferBuffer);
  request.TransferBufferLength = USBD_SUCCESS(result.status) ? result.length : 0;
  return result.status;
}

// The recipient comes from the URB function; RequestTypeReservedBits do not enter the setup
// packet, so a driver's value there cannot turn an interface request into another recipient's.
USBD_STATUS UsbBus::classRequest(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request, UCHAR recipient) {
  if (!hasUsableBuffer(request)) return USBD_STATUS_INVALID_PARAMETER;
  const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  UsbPacketResult result =
      control(static_cast<UCHAR>((in ? USB_REQUEST_DEVICE_TO_HOST : 0) | USB_REQUEST_TYPE_CLASS | recipient),
              request.Request, request.Value, request.Index, static_cast<USHORT>(request.TransferBufferLength),
              request.TransferBuffer);
  if (in) request.TransferBufferLength = USBD_SUCCESS(result.status) ? result.length : 0;
  return result.status;
}

USBD_STATUS UsbBus::resetPipe(_URB_PIPE_REQUEST& request) {
  UCHAR endpoint = 0;
  if (request.Hdr.Length < sizeof request) return USBD_STATUS_INVALID_PARAMETER;
  if (!controller_.pipeEndpoint(request.PipeHandle, &endpoint)) return USBD_STATUS_INVALID_PIPE_HANDLE;
  USBD_STATUS status = control(USB_REQUEST_TYPE_STANDARD | USB_REQUEST_RECIPIENT_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                               USB_FEATURE_ENDPOINT_STALL, endpoint, 0, nullptr)
                           .status;
  if (USBD_SUCCESS(status)) controller_.resetPipe(request.PipeHandle);
  return status;
}
