/*
 * Formats DbgPrint and DbgPrintEx messages and hands them, one line at a time, to the single
 * installed sink. A message is formatted into a 512-byte stack buffer and goes into a heap string
 * only when it is longer. Splitting and writing happen under one lock, so the lines of a message
 * reach the sink together and KiSetTraceSink cannot swap the sink in the middle of a write.
 */
#include "platform/kernel/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Held while a line is written, so that swapping the sink waits for a write in progress.
std::mutex& traceLock() {
  static std::mutex lock;
  return lock;
}
TraceSink* installedSink = nullptr;

class StderrTraceSink final : public TraceSink {
 public:
  void write(const TraceLine& line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.text.size()), line.text.data());
  }
};

void emitLines(ULONG componentId, ULONG level, std::string_view message) {
  std::lock_guard<std::mutex> guard(traceLock());
  if (installedSink == nullptr) return;
  while (!message.empty()) {
    size_t end = message.find('\n');
    std::string_view text = message.substr(0, end);
    installedSink->write(TraceLine{componentId, level, text});
    // A last piece without a newline is still written. A trailing newline leaves the message
    // empty, so "two\nlines\n" yields two lines and "" yields none.
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
}

void vtrace(ULONG componentId, ULONG level, const char* format, va_list args) {
  {
    std::lock_guard<std::mutex> guard(traceLock());
    if (installedSink == nullptr) return;
  }
  char stackBuffer[512];
  va_list copy;
  // A long message is formatted twice, so the first pass uses a copy and leaves args usable for
  // the second.
  va_copy(copy, args);
  int length = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof stackBuffer) {
    emitLines(componentId, level, std::string_view(stackBuffer, static_cast<size_t>(length)));
    return;
  }
  std::string longMessage(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(longMessage.data(), longMessage.size(), format, args);
  longMessage.resize(static_cast<size_t>(length));
  emitLines(componentId, level, longMessage);
}

}  // namespace

TraceSink* KiSetTraceSink(TraceSink* sink) {
  std::lock_guard<std::mutex> guard(traceLock());
  TraceSink* previous = installedSink;
  installedSink = sink;
  return previous;
}

TraceSink& KiStderrTraceSink() {
  static StderrTraceSink sink;
  return sink;
}

NTSTATUS DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(componentId, level, format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

ULONG DbgPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(DPFLTR_DEFAULT_ID, 0, format, args);
  va_end(args);
  return STATUS_SUCCESS;
}
