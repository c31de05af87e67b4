/*
 * Routes the device's file requests to per-file contexts. A create without a related file opens a
 * filter by the subdevice name after a leading backslash. A create relative to a filter file
 * parses the pin's connect record and format out of the name and asks the filter for a pin. Each
 * context is attached through FsContext with a mark in FsContext2, which ksFileOf checks before
 * cleanup, close or device control reaches it. Device control takes only kernel-mode requests:
 * stream codes go to the file's stream method, property requests to its property method.
 */
#include "platform/portcls/ks_dispatch.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/ks_file.h"

namespace {

// FsContext2 of the library's files, so a file the adapter opened itself is never taken for one.
constexpr ULONG_PTR kKsFileMark = 0x4B5346696C65ull;  // "KSFile"

// Returns the status it completes with, so dispatch routines end with return complete(...).
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Null for a null file and for any file without the mark, including one whose context close has
// already detached.
KsFile* ksFileOf(PFILE_OBJECT file) {
  if (file == nullptr || reinterpret_cast<ULONG_PTR>(file->FsContext2) != kKsFileMark) return nullptr;
  return static_cast<KsFile*>(file->FsContext);
}

void adopt(PFILE_OBJECT file, KsFile* context) {
  file->FsContext = context;
  file->FsContext2 = reinterpret_cast<PVOID>(kKsFileMark);
}

// FileName.Length is in bytes, hence the division. The name must be a backslash and at least one
// more character: a name \X looks up the subdevice X.
NTSTATUS openFilter(PortClassDevice& device, PFILE_OBJECT file) {
  const std::u16string_view name(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
  if (name.size() < 2 || name.front() != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
  ComReference<ISubdevice> port(device.findSubdevice(name.substr(1)));
  if (!port) return STATUS_OBJECT_NAME_NOT_FOUND;
  FilterFile* filter = FilterFile::open(*port.get());
  if (filter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  adopt(file, filter);
  return STATUS_SUCCESS;
}

// The name of a pin's create: KSSTRING_Pin, '\', then KSPIN_CONNECT and the data format, as bytes
// (not aligned: they are copied out before they are read).
NTSTATUS createPin(FilterFile& filter, PFILE_OBJECT file) {
  // The prefix characters plus the backslash, in bytes: (38 + 1) * 2 = 78.
  constexpr size_t kPrefixBytes = (std::size(KSSTRING_Pin) - 1 + 1) * sizeof(WCHAR);
  const auto* name = reinterpret_cast<const uint8_t*>(file->FileName.Buffer);
  const size_t bytes = file->FileName.Length;
  // The minimum is the prefix, a full KSPIN_CONNECT and a bare KSDATAFORMAT; every byte past the
  // connect is taken as format.
  if (bytes < kPrefixBytes + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  WCHAR prefix[std::size(KSSTRING_Pin)];
  std::memcpy(prefix, name, kPrefixBytes);
  if (std::u16string_view(prefix, std::size(KSSTRING_Pin) - 1) != KSSTRING_Pin ||
      prefix[std::size(KSSTRING_Pin) - 1] != u'\\') {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  KSPIN_CONNECT connect;
  std::memcpy(&connect, name + kPrefixBytes, sizeof connect);
  // Counts everything after the connect, and is passed to createPin alongside the format's own
  // FormatSize.
  const size_t formatBytes = bytes - kPrefixBytes - sizeof connect;
  // uint64_t elements give the copy 8-byte alignment for reading the format's fields. Rounding up,
  // 104 bytes take 13 elements and 106 take 14.
  std::vector<uint64_t> format((formatBytes + 7) / 8);
  std::memcpy(format.data(), name + kPrefixBytes + sizeof connect, formatBytes);
  KsFile* pin = nullptr;
  const NTSTATUS status = filter.createPin(connect, *reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                           static_cast<ULONG>(formatBytes), &pin);
  // The context is attached only on success; a failed create leaves the file unmarked, so its
  // cleanup and close do nothing.
  if (NT_SUCCESS(status)) adopt(file, pin);
  return status;
}

}  // namespace

// Default for files that carry no stream: the request is completed here with an error.
NTSTATUS KsFile::stream(PIRP irp, bool) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS KsDispatchCreate(PortClassDevice& device, PIRP irp) {
  PAGED_CODE();
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file == nullptr) return complete(irp, STATUS_INVALID_PARAMETER);
  // No related file means a filter open. With one, it is a pin create, accepted only when the
  // related file's context is a FilterFile.
  if (file->RelatedFileObject == nullptr) return complete(irp, openFilter(device, file));
  auto* filter = dynamic_cast<FilterFile*>(ksFileOf(file->RelatedFileObject));
  return complete(irp, filter != nullptr ? createPin(*filter, file) : STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS KsDispatchCleanup(PIRP irp) {
  PAGED_CODE();
  if (KsFile* file = ksFileOf(IoGetCurrentIrpStackLocation(irp)->FileObject)) file->cleanup();
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS KsDispatchClose(PIRP irp) {
  PAGED_CODE();
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (KsFile* file = ksFileOf(fileObject)) {
    // The mark is cleared before close, so a context that close destroys is never reached again
    // through this file.
    fileObject->FsContext = nullptr;
    fileObject->FsContext2 = nullptr;
    file->close();
  }
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS KsDispatchDeviceControl(PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  KsFile* file = ksFileOf(location->FileObject);
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  // Method-neither requests carry raw pointers: only the kernel's own are taken.
  if (file == nullptr || irp->RequestorMode != KernelMode) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM) {
    // Up to dispatch level: a stream's buffer completion hands the next one back from there.
    return file->stream(irp, code == IOCTL_KS_WRITE_STREAM);
  }
  // Placed after the stream branch, which may run at dispatch level; every other code is handled
  // at passive level.
  PAGED_CODE();
  if (code != IOCTL_KS_PROPERTY) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const auto* property = static_cast<const KSPROPERTY*>(location->Parameters.DeviceIoControl.Type3InputBuffer);
  const ULONG inputBytes = location->Parameters.DeviceIoControl.InputBufferLength;
  if (property == nullptr || inputBytes < sizeof(KSPROPERTY)) return complete(irp, STATUS_INVALID_PARAMETER);
  const ULONG valueBytes = location->Parameters.DeviceIoControl.OutputBufferLength;
  // A zero-length output passes a null value pointer instead of UserBuffer.
  PropertyCall call{property, inputBytes, valueBytes != 0 ? irp->UserBuffer : nullptr, valueBytes, irp};
  const NTSTATUS status = file->property(call);
  // Information carries the bytes written on success and the size needed with
  // STATUS_BUFFER_OVERFLOW; any other failure reports zero.
  return complete(irp, status, NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? call.written : 0);
}
