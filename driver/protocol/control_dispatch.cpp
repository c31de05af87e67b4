#include "driver/protocol/control_dispatch.h"

#include <cstring>

#include "driver/pnp/fdo_extension.h"
#include "driver/protocol/command_gate.h"
#include "driver/protocol/command_groups.h"
#include "formats/control_block.h"
#include "platform/kernel/remove_lock.h"

namespace {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchCommand(AudioObject& audio, ControlBlock& block, PFILE_OBJECT file) {
  switch (block.group) {
    case GROUP_GENERAL: return DispatchGeneralCommand(block);
    case GROUP_STREAM_CLIENT: return DispatchStreamClientCommand(audio, block, file);
    case GROUP_PANEL: return DispatchPanelCommand(audio, block, file);
    default: return STATUS_INVALID_PARAMETER;
  }
}

// Everything between the remove lock's acquisition and its release.
NTSTATUS ServeRequest(FdoExtension& extension, PIRP irp, ULONG_PTR* information) {
  *information = 0;
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& parameters = stack->Parameters.DeviceIoControl;
  if (parameters.IoControlCode != IOCTL_USBAUDIO_COMMAND) return STATUS_INVALID_DEVICE_REQUEST;
  void* systemBuffer = irp->AssociatedIrp.SystemBuffer;
  if (parameters.InputBufferLength < sizeof(ControlBlock) || parameters.OutputBufferLength < sizeof(ControlBlock) ||
      systemBuffer == nullptr) {
    return STATUS_BUFFER_TOO_SMALL;
  }

  ControlBlock block;
  std::memcpy(&block, systemBuffer, sizeof block);

  // One request at a time per device: the state's operations are not safe against one another,
  // and the Plug and Play state and audio object read here stay as they are until the command
  // is done.
  ControlLockScope serialised(extension);
  AudioObject* audio = extension.audio;
  if (audio == nullptr || !CommandAllowed(LoadPnpState(extension), block.group, block.command)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const NTSTATUS status = DispatchCommand(*audio, block, stack->FileObject);
  std::memcpy(systemBuffer, &block, sizeof block);
  *information = parameters.OutputBufferLength;
  return status;
}

}  // namespace

void ReleaseClientFile(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file) {
  PAGED_CODE();
  FdoExtension& extension = FdoExtensionOf(deviceObject);
  // Once removal has begun the audio object's teardown releases everything anyway.
  if (!NT_SUCCESS(IoAcquireRemoveLock(&extension.removeLock, file))) return;
  {
    ControlLockScope serialised(extension);
    if (extension.audio != nullptr) {
      // The channels stop before the buffers their rings lie in go.
      ReleaseStreamClientOf(*extension.audio, file);
      extension.audio->buffers.ReleaseFile(file);
    }
  }
  IoReleaseRemoveLock(&extension.removeLock, file);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  FdoExtension& extension = FdoExtensionOf(deviceObject);
  const NTSTATUS locked = IoAcquireRemoveLock(&extension.removeLock, irp);
  if (!NT_SUCCESS(locked)) return CompleteRequest(irp, locked, 0);

  ULONG_PTR information = 0;
  const NTSTATUS status = ServeRequest(extension, irp, &information);
  IoReleaseRemoveLock(&extension.removeLock, irp);
  return CompleteRequest(irp, status, information);
}
