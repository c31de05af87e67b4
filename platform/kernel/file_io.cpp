#include "platform/kernel/file_io.h"

#include <cstring>
#include <string>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kFileObjectTag = KiPoolTag("IoFo");

// The last step of a request sent here: report and wake the sender.
void finishFileRequest(PIRP irp) {
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, 0);
}

// The top of the file's stack with a reference for the caller, or null when it is being deleted
// (its driver may be gone: nothing is sent to it).
PDEVICE_OBJECT topOfStack(PFILE_OBJECT fileObject) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fileObject->DeviceObject);
  if (__atomic_load_n(&top->deletePending, __ATOMIC_ACQUIRE) != 0) {
    ObDereferenceObject(top);
    return nullptr;
  }
  return top;
}

void prepareForFile(PIRP irp, PFILE_OBJECT fileObject) {
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = fileObject;
  IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
}

NTSTATUS callAndWait(PDEVICE_OBJECT top, PIRP irp, KEVENT* done, IO_STATUS_BLOCK* ioStatus) {
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(done, Executive, KernelMode, 0, nullptr);
    status = ioStatus->Status;
  }
  return status;
}

// Create, cleanup and close carry nothing but the file object.
NTSTATUS sendFileRequest(PFILE_OBJECT fileObject, UCHAR majorFunction) {
  PDEVICE_OBJECT top = topOfStack(fileObject);
  if (top == nullptr) return STATUS_DELETE_PENDING;
  PIRP irp = IoAllocateIrp(top->StackSize, 0);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK ioStatus{};
  irp->UserEvent = &done;
  irp->UserIosb = &ioStatus;
  irp->finalCompletion = finishFileRequest;
  IoGetNextIrpStackLocation(irp)->MajorFunction = majorFunction;
  prepareForFile(irp, fileObject);
  const NTSTATUS status = callAndWait(top, irp, &done, &ioStatus);
  ObDereferenceObject(top);
  return status;
}

// A file object on `pdo` whose FileName is `prefix` followed by `nameBytes` bytes of `name`.
PFILE_OBJECT allocateFileObject(PDEVICE_OBJECT pdo, std::u16string_view prefix, const void* name, size_t nameBytes) {
  const size_t fileNameBytes = prefix.size() * sizeof(WCHAR) + nameBytes;
  if (fileNameBytes + sizeof(WCHAR) > UINT16_MAX) return nullptr;
  const size_t bytes = sizeof(FILE_OBJECT) + fileNameBytes + sizeof(WCHAR);
  auto* fileObject = static_cast<FILE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kFileObjectTag));
  if (fileObject == nullptr) return nullptr;
  std::memset(fileObject, 0, bytes);
  fileObject->Type = IO_TYPE_FILE;
  fileObject->Size = static_cast<SHORT>(sizeof(FILE_OBJECT));
  fileObject->DeviceObject = pdo;
  auto* fileName = reinterpret_cast<uint8_t*>(fileObject + 1);
  std::memcpy(fileName, prefix.data(), prefix.size() * sizeof(WCHAR));
  if (nameBytes != 0) std::memcpy(fileName + prefix.size() * sizeof(WCHAR), name, nameBytes);
  fileObject->FileName = UNICODE_STRING{static_cast<USHORT>(fileNameBytes),
                                        static_cast<USHORT>(fileNameBytes + sizeof(WCHAR)),
                                        reinterpret_cast<WCHAR*>(fileName)};
  return fileObject;
}

// "\<reference string>", or nothing without one.
PFILE_OBJECT allocateFileObject(PDEVICE_OBJECT pdo, const std::u16string& referenceString) {
  if (referenceString.empty()) return allocateFileObject(pdo, u"", nullptr, 0);
  return allocateFileObject(pdo, u"\\", referenceString.data(), referenceString.size() * sizeof(WCHAR));
}

void freeFileObject(PFILE_OBJECT fileObject) {
  PDEVICE_OBJECT pdo = fileObject->DeviceObject;
  ExFreePoolWithTag(fileObject, kFileObjectTag);
  ObDereferenceObject(pdo);
}

// The end of a counted file: the Plug and Play manager may now remove a device that was pulled
// out while the file was open (it holds the PDO itself while it has a node for it).
void closeFileObject(PFILE_OBJECT fileObject) {
  PDEVICE_OBJECT pdo = fileObject->DeviceObject;
  ObReferenceObject(pdo);
  freeFileObject(fileObject);
  KiNoteDeviceFileClosed(pdo);
  ObDereferenceObject(pdo);
}

}  // namespace

NTSTATUS KiOpenDeviceInterfaceFile(std::string_view link, PFILE_OBJECT* fileObject) {
  PAGED_CODE();
  *fileObject = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  std::u16string referenceString;
  NTSTATUS status = KiLookupDeviceInterface(link, &pdo, &referenceString);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT opened = allocateFileObject(pdo, referenceString);
  if (opened == nullptr) {
    ObDereferenceObject(pdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Counted before the create goes down, so a removal that comes meanwhile waits for this file.
  KiNoteDeviceFileOpened(pdo);
  status = sendFileRequest(opened, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    closeFileObject(opened);
    return status;
  }
  *fileObject = opened;
  return status;
}

NTSTATUS KiOpenRelativeFile(PFILE_OBJECT relatedFile, PCUNICODE_STRING name, PFILE_OBJECT* fileObject) {
  PAGED_CODE();
  *fileObject = nullptr;
  PDEVICE_OBJECT pdo = relatedFile->DeviceObject;
  ObReferenceObject(pdo);
  PFILE_OBJECT opened = allocateFileObject(pdo, u"", name->Buffer, name->Length);
  if (opened == nullptr) {
    ObDereferenceObject(pdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  opened->RelatedFileObject = relatedFile;
  KiNoteDeviceFileOpened(pdo);
  const NTSTATUS status = sendFileRequest(opened, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    closeFileObject(opened);
    return status;
  }
  *fileObject = opened;
  return status;
}

NTSTATUS KiDeviceIoControlFile(PFILE_OBJECT fileObject, ULONG ioControlCode, const void* input, ULONG inputLength,
                               void* output, ULONG outputLength, PIO_STATUS_BLOCK ioStatus) {
  PAGED_CODE();
  *ioStatus = IO_STATUS_BLOCK{};
  ioStatus->Status = STATUS_INVALID_DEVICE_REQUEST;
  if (METHOD_FROM_CTL_CODE(ioControlCode) != METHOD_BUFFERED) return ioStatus->Status;
  PDEVICE_OBJECT top = topOfStack(fileObject);
  if (top == nullptr) return ioStatus->Status = STATUS_DELETE_PENDING;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, top, const_cast<void*>(input), inputLength, output,
                                           outputLength, 0, &done, ioStatus);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return ioStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
  }
  prepareForFile(irp, fileObject);
  const NTSTATUS status = callAndWait(top, irp, &done, ioStatus);
  ObDereferenceObject(top);
  return status;
}

void KiCloseFile(PFILE_OBJECT fileObject) {
  PAGED_CODE();
  sendFileRequest(fileObject, IRP_MJ_CLEANUP);
  sendFileRequest(fileObject, IRP_MJ_CLOSE);
  closeFileObject(fileObject);
}
