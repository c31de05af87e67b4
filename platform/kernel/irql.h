#pragma once
// Execution level of the current thread. Each thread starts at passive level; spin locks and the
// host controller's completion path raise it to dispatch level. Code that may only run at passive
// level says so with PAGED_CODE(), which stops the program (a bug check) when reached above it.

#include <cstdint>

using KIRQL = uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

enum KPROCESSOR_MODE : int8_t { KernelMode = 0, UserMode = 1 };

KIRQL KeGetCurrentIrql();
// Raises to `level` (which must not be below the current level) and returns the old level.
void KeRaiseIrql(KIRQL level, KIRQL* oldLevel);
KIRQL KeRaiseIrqlToDpcLevel();
// Returns to `level` (which must not be above the current level).
void KeLowerIrql(KIRQL level);

// Reports a broken kernel rule and stops the process, as a bug check stops Windows.
[[noreturn]] void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4);
constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;

void KiAssertPassiveLevel(const char* file, int line);
#define PAGED_CODE() KiAssertPassiveLevel(__FILE__, __LINE__)
