#pragma once
// Test helper: collects the trace lines printed, by any thread, while it lives. Captures nest:
// the newest one receives the lines and hands them on to the sink it replaced, and its
// destructor puts that sink back (destroy captures in reverse order of creation).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/trace.h"

class TraceCapture final : public TraceSink {
 public:
  TraceCapture();
  ~TraceCapture() override;
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines that contain `fragment`.
  size_t count(std::string_view fragment) const;
  bool contains(std::string_view fragment) const { return count(fragment) > 0; }
  void clear();

  void write(const TraceLine& line) override;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  TraceSink* previous_;
};
