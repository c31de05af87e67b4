#pragma once
// Counted wide strings as the I/O manager and drivers pass them (device names, reference
// strings, registry paths). Length and MaximumLength are in bytes; Buffer need not be terminated.

#include "platform/base/basetypes.h"

struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Any level. Makes `destination` describe the zero-terminated `source` (null: the empty string)
// without copying it.
inline void RtlInitUnicodeString(PUNICODE_STRING destination, const WCHAR* source) {
  size_t characters = 0;
  if (source != nullptr) {
    while (source[characters] != 0) ++characters;
  }
  destination->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
  destination->MaximumLength = source != nullptr ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
  destination->Buffer = const_cast<WCHAR*>(source);
}

// Passive level. Frees a string whose buffer the stand-in allocated for the caller (the symbolic
// link of IoRegisterDeviceInterface) and empties it; an empty string is left alone.
void RtlFreeUnicodeString(PUNICODE_STRING string);
