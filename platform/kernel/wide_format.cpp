/*
 * Formats a wide-character printf subset by walking the format one character at a time and writing
 * through BoundedWriter. The writer stores characters while room is left and otherwise only
 * records that output was cut. Arguments are fetched with va_arg in format order; numbers are
 * printed as ASCII with snprintf and widened. A bad conversion stops the walk and leaves the empty
 * string; otherwise the text is terminated and a cut is reported as STATUS_BUFFER_OVERFLOW.
 */
#include "platform/kernel/wide_format.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Appends while there is room and remembers whether anything was cut.
class BoundedWriter {
 public:
  // Keeps one character for the terminator, so characters must be at least 1: a buffer of 4 holds
  // 3 characters. The caller rejects 0.
  BoundedWriter(WCHAR* destination, size_t characters) : destination_(destination), capacity_(characters - 1) {}

  void put(WCHAR c) {
    if (used_ < capacity_) {
      destination_[used_++] = c;
    } else {
      cut_ = true;
    }
  }
  // Each byte is widened as unsigned, so bytes above 127 do not become negative values.
  void putAscii(const char* text) {
    while (*text != 0) put(static_cast<WCHAR>(static_cast<unsigned char>(*text++)));
  }
  void putWide(const WCHAR* text) {
    if (text == nullptr) {
      putAscii("(null)");
      return;
    }
    while (*text != 0) put(*text++);
  }
  // used_ never exceeds capacity_, so the terminator lands at index characters - 1 at most.
  void terminate() { destination_[used_] = 0; }
  bool cut() const { return cut_; }

 private:
  WCHAR* destination_;
  size_t capacity_;
  size_t used_ = 0;
  bool cut_ = false;
};

}  // namespace

NTSTATUS RtlStringCchPrintfW(WCHAR* destination, size_t destinationCharacters, const WCHAR* format, ...) {
  if (destination == nullptr || destinationCharacters == 0 || destinationCharacters > NTSTRSAFE_MAX_CCH) {
    return STATUS_INVALID_PARAMETER;
  }
  // Emptied before the format check so a null format still leaves a terminated buffer.
  destination[0] = 0;
  if (format == nullptr) return STATUS_INVALID_PARAMETER;

  BoundedWriter out(destination, destinationCharacters);
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = STATUS_SUCCESS;
  // The status test comes before reading *at, so once a conversion fails the loop ends without
  // reading past it.
  for (const WCHAR* at = format; NT_SUCCESS(status) && *at != 0; ++at) {
    if (*at != u'%') {
      out.put(*at);
      continue;
    }
    // Room for any int or unsigned int in decimal or hex, with sign and terminator.
    char number[16];
    const WCHAR conversion = *++at;
    switch (conversion) {
      case u'%':
        out.put(u'%');
        break;
      case u'l':
      case u'w':
        // l and w must be followed by s; an l or w at the end of the format meets the terminator
        // here and fails.
        if (at[1] != u's') {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        ++at;
        out.putWide(va_arg(arguments, const WCHAR*));
        break;
      case u'd':
      case u'i':
        std::snprintf(number, sizeof number, "%d", va_arg(arguments, int));
        out.putAscii(number);
        break;
      case u'u':
        std::snprintf(number, sizeof number, "%u", va_arg(arguments, unsigned));
        out.putAscii(number);
        break;
      case u'x':
        std::snprintf(number, sizeof number, "%x", va_arg(arguments, unsigned));
        out.putAscii(number);
        break;
      case u'X':
        std::snprintf(number, sizeof number, "%X", va_arg(arguments, unsigned));
        out.putAscii(number);
        break;
      default:  // also a lone '%' at the end
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }
  va_end(arguments);

  if (!NT_SUCCESS(status)) {
    destination[0] = 0;
    return status;
  }
  out.terminate();
  // Example: 4 characters and format "abcde": a, b and c are stored, d and e set the cut flag, the
  // terminator goes at index 3, and STATUS_BUFFER_OVERFLOW is returned.
  return out.cut() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
