#pragma once
// Execution level of the current thread. Each thread starts at passive level; spin locks and the
// host controller's completion path raise it to dispatch level. Code that may only run at passive
// level says so with PAGED_CODE(), which stops the program (a bug check) when reached above APC
// level (a fast mutex holder runs at APC level and may still call pageable code).

#include <cstdint>

using KIRQL = uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

enum KPROCESSOR_MODE : int8_t { KernelMode = 0, UserMode = 1 };

// Any level. The level of the calling thread.
KIRQL KeGetCurrentIrql();
// Raises to `level` (which must not be below the current level) and returns the old level.
void KeRaiseIrql(KIRQL level, KIRQL* oldLevel);
KIRQL KeRaiseIrqlToDpcLevel();
// Returns to `level` (which must not be above the current level).
void KeLowerIrql(KIRQL level);

// Reports a broken kernel rule and stops the process, as a bug check stops Windows: one line on
// stderr with the code, its name when known, and the four parameters, then abort().
[[noreturn]] void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4);

// Bug check codes the kernel stand-in raises. The parameters are listed where they are ours.
constexpr uint32_t IRQL_NOT_GREATER_OR_EQUAL = 0x09;  // p1: current level, p2: requested level
constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;     // p1: current level, p2: highest allowed, p3: line
constexpr uint32_t SPIN_LOCK_ALREADY_OWNED = 0x0F;    // p1: lock
constexpr uint32_t SPIN_LOCK_NOT_OWNED = 0x10;        // p1: lock
constexpr uint32_t NO_MORE_IRP_STACK_LOCATIONS = 0x35;  // p1: IRP
constexpr uint32_t MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;  // p1: IRP, p2: 1 completed twice, 2 status pending
constexpr uint32_t CANCEL_STATE_IN_COMPLETED_IRP = 0x48;   // p1: IRP, p2: cancel routine
constexpr uint32_t INVALID_IO_REQUEST = 0xDC00;       // ours. p1: IRP or device, p2: what (see io.h)
constexpr uint32_t REMOVE_LOCK_MISUSE = 0xDC01;       // ours. p1: lock, p2: count after the faulty step

// Stops the program unless the current level is at most APC level; `file` and `line` name the caller.
void KiAssertPassiveLevel(const char* file, int line);
#define PAGED_CODE() KiAssertPassiveLevel(__FILE__, __LINE__)
