#pragma once
// The driver's error text: failure messages appended one after another, never cleared, bounded by
// what a host's getErrorMessage buffer holds (124 bytes with the terminator). An append that does
// not fit keeps what fits of it, so the text stays a prefix of everything reported.

#include <cstddef>

class ErrorText {
 public:
  static constexpr size_t kCapacity = 124;

  explicit ErrorText(const char* initial);
  void append(const char* message);
  const char* text() const { return text_; }

 private:
  char text_[kCapacity] = {};
  size_t length_ = 0;
};
