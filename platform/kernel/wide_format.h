#pragma once
// Bounded formatting into wide-character buffers, as drivers build registry value names and
// device names. The result is always terminated inside the buffer.

#include <cstddef>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"

// Largest buffer the routine accepts, in characters.
constexpr size_t NTSTRSAFE_MAX_CCH = 2147483647;

// Any level. printf-style formatting into `destination` of `destinationCharacters` characters.
// Conversions: %ls and %ws (a zero-terminated WCHAR string; null prints "(null)"), %d and %i
// (int), %u, %x and %X (unsigned int), %%. STATUS_BUFFER_OVERFLOW: the result did not fit and
// was cut to destinationCharacters - 1 characters plus the terminator; STATUS_INVALID_PARAMETER:
// a null destination, a size of 0 or above NTSTRSAFE_MAX_CCH, a null format, or a conversion
// not listed above (the destination is then the empty string when it has room for one).
NTSTATUS RtlStringCchPrintfW(WCHAR* destination, size_t destinationCharacters, const WCHAR* format, ...);
