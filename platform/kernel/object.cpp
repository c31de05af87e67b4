#include "platform/kernel/object.h"

#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/kernel/arena.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"

namespace {

OBJECT_TYPE eventType{"Event"};
OBJECT_TYPE threadType{"Thread"};
OBJECT_TYPE fileType{"File"};
POBJECT_TYPE eventTypePointer = &eventType;
POBJECT_TYPE threadTypePointer = &threadType;
POBJECT_TYPE fileTypePointer = &fileType;

constexpr ULONG kEventObjectTag = KiPoolTag("ObEv");
constexpr uint64_t kHeaderMagic = 0x4F424A4543544844;

// Every object is a pool block of its own (page-aligned), so the body sits at a fixed offset in
// its page; that makes a pointer that is not an object recognisable before it is dereferenced.
struct ObjectHeader {
  uint64_t magic;
  std::atomic<LONG_PTR> references;
  POBJECT_TYPE type;
  int fd;
};
constexpr size_t kBodyOffset = 64;
static_assert(sizeof(ObjectHeader) <= kBodyOffset);

ObjectHeader* headerOf(PVOID object) {
  NonPagedArena& arena = KiNonPagedArena();
  if (!arena.contains(object) || arena.offsetOf(object) % NonPagedArena::kPageSize != kBodyOffset) {
    KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<uintptr_t>(object), 0, 0, 0);
  }
  auto* header = reinterpret_cast<ObjectHeader*>(static_cast<uint8_t*>(object) - kBodyOffset);
  if (header->magic != kHeaderMagic) {
    KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<uintptr_t>(object), 0, 0, 0);
  }
  return header;
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &eventTypePointer;
POBJECT_TYPE* PsThreadType = &threadTypePointer;
POBJECT_TYPE* IoFileObjectType = &fileTypePointer;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* handleInformation) {
  PAGED_CODE();
  if (handleInformation != nullptr) return STATUS_INVALID_PARAMETER;
  UserProcess* process = PsGetCurrentProcess();
  if (process == nullptr) return STATUS_INVALID_HANDLE;
  ResolvedUserHandle resolved;
  const NTSTATUS status = process->resolveHandle(handle, &resolved);
  if (!NT_SUCCESS(status)) return status;
  // Only events resolve today; a user handle of any later kind is checked the same way.
  const bool typeMatches = objectType == nullptr || objectType == *ExEventObjectType;
  if (resolved.kind != UserObjectKind::Event || !typeMatches) {
    close(resolved.fd);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, kBodyOffset + sizeof(KEVENT), kEventObjectTag);
  if (block == nullptr) {
    close(resolved.fd);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  new (block) ObjectHeader{kHeaderMagic, 1, *ExEventObjectType, resolved.fd};
  auto* event = new (static_cast<uint8_t*>(block) + kBodyOffset) KEVENT{};
  KiInitializeEventOnFd(event, resolved.manualReset ? NotificationEvent : SynchronizationEvent, resolved.fd);
  *object = event;
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID object) {
  // Device objects keep their own count: the I/O manager frees them with their last reference.
  if (KiIsDeviceObject(object)) return KiReferenceDeviceObject(static_cast<PDEVICE_OBJECT>(object));
  return headerOf(object)->references.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID object) {
  if (KiIsDeviceObject(object)) return KiDereferenceDeviceObject(static_cast<PDEVICE_OBJECT>(object));
  ObjectHeader* header = headerOf(object);
  const LONG_PTR remaining = header->references.fetch_sub(1) - 1;
  if (remaining == 0) {
    close(header->fd);
    header->magic = 0;
    header->~ObjectHeader();
    ExFreePoolWithTag(header, kEventObjectTag);
  }
  return remaining;
}
