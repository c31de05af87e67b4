/*
 * Appends messages up to 123 characters, always ending with a terminator.
 */
#include "asio/error_text.h"

ErrorText::ErrorText(const char* initial) { append(initial); }

void ErrorText::append(const char* message) {
  while (*message != '\0' && length_ + 1 < kCapacity) text_[length_++] = *message++;
  text_[length_] = '\0';
}
