#pragma once
// The bus driver of the USB stand-in: one port with one device on it. It owns the device's
// physical device object (PDO), on which the function driver's device is attached, and serves the
// URBs that come down with IOCTL_INTERNAL_USB_SUBMIT_URB (IRP_MJ_INTERNAL_DEVICE_CONTROL, the URB
// in Argument1):
//   - control requests (get descriptor, select configuration and the unconfigure request, select
//     interface, class interface and endpoint requests, reset pipe) become setup packets to the
//     device and complete before the dispatch routine returns, with the URB's status in its header
//     and the IRP's status from ntStatusOfUsbd (a refused request: USBD_STATUS_STALL_PID and
//     STATUS_UNSUCCESSFUL; the device gone: USBD_STATUS_DEVICE_GONE and
//     STATUS_DEVICE_NOT_CONNECTED). Passive level, one at a time.
//   - isochronous transfers are checked (validateIsochronousUrb) and queued to the host
//     controller; the dispatch routine returns STATUS_PENDING (see host_controller.h).
// Pipe, interface and configuration handles are the bus's own. The PDO answers Plug and Play's
// state changes and IRP_MN_QUERY_ID (from the device descriptor: "USB\VID_7A5C&PID_0202" and so
// on), so the machine can report it with KiReportDevicePresent(pdo, nullptr). A system power
// request to sleep suspends the host controller (no frames, see host_controller.h); one to wake
// resumes it. What the bus does not serve
// completes with USBD_STATUS_INVALID_URB_FUNCTION / STATUS_INVALID_PARAMETER, an unknown control
// code with STATUS_INVALID_DEVICE_REQUEST.
//
// The machine (or a test) plugs a device in:
//   UsbFunctionOf<VirtualUsbAudioDevice> port(device);
//   UsbBus bus(port);
//   bus.start();                              // the kernel clock to run frames on is installed
//   ... attach the function driver's device on bus.physicalDeviceObject() ...
//   bus.unplug();                             // surprise removal, at any time

#include <array>
#include <mutex>

#include "platform/kernel/io.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/urb.h"
#include "platform/usb/usb_function.h"

class UsbBus {
 public:
  explicit UsbBus(UsbFunction& device);
  // Passive level. Whatever is attached to the PDO must have been detached and deleted first.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Passive level, once. Creates the bus driver object and the PDO and starts the host
  // controller's frame clock on the installed kernel clock. STATUS_INSUFFICIENT_RESOURCES when the
  // pool fails (nothing stays created), STATUS_INVALID_DEVICE_REQUEST when already started.
  NTSTATUS start();
  PDEVICE_OBJECT physicalDeviceObject() const { return pdo_; }
  UsbHostController& hostController() { return controller_; }

  // Passive level. The device left the port: every queued and every later request fails with
  // USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED, without reaching the device. (A device
  // that unplugs itself is noticed the same way at its next answer.)
  void unplug() { controller_.disconnect(); }

 private:
  static NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp);
  static UsbBus& busOf(PDEVICE_OBJECT device);

  NTSTATUS queryId(PIRP irp);
  USBD_STATUS handleControlUrb(URB* urb);
  UsbPacketResult control(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length, void* data);
  USBD_STATUS getDescriptor(_URB_CONTROL_DESCRIPTOR_REQUEST& request);
  USBD_STATUS classRequest(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request, UCHAR recipient);
  USBD_STATUS resetPipe(_URB_PIPE_REQUEST& request);
  USBD_STATUS selectConfiguration(URB* urb);
  USBD_STATUS selectInterface(URB* urb);
  void replaceConfiguration(USB_CONFIGURATION_DESCRIPTOR* configuration);

  UsbFunction& device_;
  UsbHostController controller_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;

  // Held across each control request.
  std::mutex controlLock_;
  // The bus's copy of the selected configuration set (validated); its address is the
  // configuration handle. Null while unconfigured.
  USB_CONFIGURATION_DESCRIPTOR* configuration_ = nullptr;
  // An interface's handle is the address of its entry.
  std::array<UCHAR, 256> interfaceHandles_{};
};
