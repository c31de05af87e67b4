/*
 * Construction installs the capture and keeps the sink it replaced, and destruction puts that sink
 * back. Each line is stored under the capture's own mutex.
 */
#include "platform/kernel/trace_capture.h"

TraceCapture::TraceCapture() : previous_(KiSetTraceSink(this)) {}

TraceCapture::~TraceCapture() { KiSetTraceSink(previous_); }

std::vector<std::string> TraceCapture::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

size_t TraceCapture::count(std::string_view fragment) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t matches = 0;
  for (const std::string& line : lines_) {
    if (line.find(fragment) != std::string::npos) ++matches;
  }
  return matches;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

void TraceCapture::write(const TraceLine& line) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(line.text);
  }
  // Forwarding after lock_ is released lets the replaced sink record the same line.
  if (previous_ != nullptr) previous_->write(line);
}
