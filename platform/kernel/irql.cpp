/*
 * Keeps the current interrupt level for each thread and enforces the direction of raises and
 * lowers. A bug check prints its code, the code's name and four parameters to stderr, then aborts
 * the process. Because the level is thread_local, every thread starts at passive level, and one
 * thread's raise never changes another thread's level.
 */
#include "platform/kernel/irql.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

thread_local KIRQL currentLevel = PASSIVE_LEVEL;

const char* bugCheckName(uint32_t code) {
  switch (code) {
    case IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case SPIN_LOCK_ALREADY_OWNED: return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED: return "SPIN_LOCK_NOT_OWNED";
    case NO_MORE_IRP_STACK_LOCATIONS: return "NO_MORE_IRP_STACK_LOCATIONS";
    case MULTIPLE_IRP_COMPLETE_REQUESTS: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case CANCEL_STATE_IN_COMPLETED_IRP: return "CANCEL_STATE_IN_COMPLETED_IRP";
    case INVALID_IO_REQUEST: return "INVALID_IO_REQUEST";
    case REMOVE_LOCK_MISUSE: return "REMOVE_LOCK_MISUSE";
    case 0x18: return "REFERENCE_BY_POINTER";
    case 0x1A: return "MEMORY_MANAGEMENT";
    case 0xC2: return "BAD_POOL_CALLER";
    // A code not in this table prints with an empty name.
    default: return "";
  }
}

}  // namespace

KIRQL KeGetCurrentIrql() { return currentLevel; }

void KeRaiseIrql(KIRQL level, KIRQL* oldLevel) {
  // Raising to the same level is allowed; only a lower target bug checks.
  if (level < currentLevel) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, currentLevel, level, 0, 0);
  *oldLevel = currentLevel;
  currentLevel = level;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeLowerIrql(KIRQL level) {
  // Lowering to the same level is allowed; only a higher target bug checks.
  if (level > currentLevel) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, currentLevel, level, 0, 0);
  currentLevel = level;
}

void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
  std::fprintf(stderr, "*** BUG CHECK 0x%08" PRIX32 " %s (0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ")\n",
               code, bugCheckName(code), p1, p2, p3, p4);
  // The flush comes before the abort so that the message reaches stderr.
  std::fflush(stderr);
  std::abort();
}

void KiAssertPassiveLevel(const char* file, int line) {
  // APC level still passes; only a level above it counts as pageable code reached too high.
  if (currentLevel <= APC_LEVEL) return;
  std::fprintf(stderr, "*** pageable code at %s:%d reached at level %u\n", file, line, currentLevel);
  KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, currentLevel, APC_LEVEL, static_cast<uintptr_t>(line), 0);
}
