/*
 * Allocates, initializes, reuses and frees IRPs, and moves an IRP one stack location down each
 * time it is passed to a driver. An IRP is one block: the IRP header followed directly by its
 * stack locations, and IoInitializeIrp sets it to stand above the last of them. Every check here
 * ends in a bug check, not in an error status.
 */
#include <cstddef>
#include <cstring>

#include "platform/kernel/io.h"
#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pool.h"

namespace {

// Marks an IRP that IoAllocateIrp took from the pool, so IoFreeIrp can refuse one that a caller
// set up in its own memory with IoInitializeIrp.
constexpr UCHAR kAllocatedFromPool = 0x01;

void checkIrp(PIRP irp) {
  if (irp == nullptr || irp->Type != IO_TYPE_IRP) {
    KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(irp), io_bug::NotAnIrp, 0, 0);
  }
}

}  // namespace

void KiNoMoreIrpStackLocations(PIRP irp) {
  KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<uintptr_t>(irp), 0, 0, 0);
}

USHORT IoSizeOfIrp(CCHAR stackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  // A stack size of zero or less gives no IRP, because a packet with no location could not be sent
  // to any driver.
  if (stackSize < 1) return nullptr;
  USHORT bytes = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIrpTag));
  if (irp == nullptr) return nullptr;
  IoInitializeIrp(irp, bytes, stackSize);
  irp->AllocationFlags = kAllocatedFromPool;
  return irp;
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  std::memset(static_cast<void*>(irp), 0, packetSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // The packet starts one above its top location, so the first IofCallDriver lands on the last
  // location in memory: with stackSize 2, CurrentLocation goes from 3 to 2 and the pointer goes
  // from one past the end to index 1.
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1) + stackSize;
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  checkIrp(irp);
  if (irp->CancelRoutine != nullptr) {
    KeBugCheckEx(CANCEL_STATE_IN_COMPLETED_IRP, reinterpret_cast<uintptr_t>(irp),
                 reinterpret_cast<uintptr_t>(irp->CancelRoutine), 0, 0);
  }
  // IoInitializeIrp zeroes the whole packet, so the pool flag is saved and put back; without it,
  // IoFreeIrp would bug check on an IRP that did come from the pool.
  UCHAR allocationFlags = irp->AllocationFlags;
  IoInitializeIrp(irp, irp->Size, irp->StackCount);
  irp->AllocationFlags = allocationFlags;
  irp->IoStatus.Status = status;
}

void IoFreeIrp(PIRP irp) {
  checkIrp(irp);
  if ((irp->AllocationFlags & kAllocatedFromPool) == 0) {
    KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(irp), io_bug::IrpNotFromIoAllocateIrp, 0, 0);
  }
  irp->Type = 0;
  ExFreePoolWithTag(irp, kIrpTag);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  checkIrp(irp);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, __LINE__, 0);
  // Location 1 is the last one, so an IRP already there has no location left for another driver.
  if (irp->CurrentLocation <= 1) KiNoMoreIrpStackLocations(irp);
  --irp->CurrentLocation;
  PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(irp), io_bug::MajorFunctionOutOfRange,
                 stack->MajorFunction, 0);
  }
  // The range check above keeps this index inside the driver's dispatch table.
  return deviceObject->DriverObject->MajorFunction[stack->MajorFunction](deviceObject, irp);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT, PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                  BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  // The device argument is not used, and this always reports success.
  IoSetCompletionRoutine(irp, routine, context, invokeOnSuccess, invokeOnError, invokeOnCancel);
  return STATUS_SUCCESS;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Only the fields before CompletionRoutine are copied, so the next driver gets the request's
  // parameters but not this driver's completion routine or context, and clearing Control drops its
  // invoke and pending bits.
  std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}
