#pragma once
// Debug output of kernel code. Every DbgPrint/DbgPrintEx message is cut into lines and handed to
// the one installed trace sink. No sink is installed by default, so nothing is printed; the
// machine installs the stderr sink for --trace and tests install a TraceCapture
// (trace_capture.h).

#include <string_view>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"

// Component of DbgPrint messages.
constexpr ULONG DPFLTR_DEFAULT_ID = 101;

struct TraceLine {
  ULONG component;
  ULONG level;
  std::string_view text;  // one line without its newline; valid only during write()
};

// Receives every traced line. write() runs under the trace lock on the printing thread, at any
// level up to dispatch: it must be quick and must not print to the trace itself.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void write(const TraceLine& line) = 0;
};

// Any thread. Installs `sink` (null: trace off) and returns the previous one. Once this returns,
// the previous sink receives no further lines, so its owner may destroy it.
TraceSink* KiSetTraceSink(TraceSink* sink);
// A sink that prints each line on stderr.
TraceSink& KiStderrTraceSink();

// Any level up to dispatch. printf-style message from kernel code; lines are split at '\n' (a
// trailing newline ends the last line; a message without one still yields it as a line).
// Always returns STATUS_SUCCESS.
NTSTATUS DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// As DbgPrintEx for component DPFLTR_DEFAULT_ID, level 0.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
