/*
 * Frees the string's pool buffer, if it has one, and resets the string to empty.
 */
#include "platform/kernel/unicode_string.h"

#include "platform/kernel/pool.h"

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  *string = UNICODE_STRING{0, 0, nullptr};
}
