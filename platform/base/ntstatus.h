/*
 * Defines NTSTATUS as a signed 32-bit value, with tests for success and for error severity. The
 * named codes are constants built from their unsigned hexadecimal form.
 */
#pragma once
// NTSTATUS and the codes this system uses. Shared by kernel code and by user-mode code that
// reports a driver's answer, as the Windows header is.

#include <cstdint>

using NTSTATUS = int32_t;

// Any non-negative value succeeds, so STATUS_PENDING (0x103) and STATUS_TIMEOUT count as success.
// Codes with the top bit set, such as STATUS_BUFFER_OVERFLOW, do not.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// True only when the top two bits are both set: 0xC0000001 shifts to 3 and is an error, while
// 0x80000005 shifts to 2 and is neither a success nor an error.
constexpr bool NT_ERROR(NTSTATUS status) { return static_cast<uint32_t>(status) >> 30 == 3; }

// Reinterprets the unsigned literal's bit pattern as NTSTATUS, so codes above 0x7FFFFFFF get their
// negative value through an explicit cast rather than an implicit conversion.
constexpr NTSTATUS ntstatus(uint32_t code) { return static_cast<NTSTATUS>(code); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntstatus(0xC0000016);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = ntstatus(0x80000011);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = ntstatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntstatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntstatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntstatus(0xC0000010);
constexpr NTSTATUS STATUS_NO_MEMORY = ntstatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = ntstatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntstatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = ntstatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntstatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntstatus(0xC0000035);
constexpr NTSTATUS STATUS_DELETE_PENDING = ntstatus(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntstatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = ntstatus(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = ntstatus(0xC00000C0);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = ntstatus(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = ntstatus(0xC00002B6);
constexpr NTSTATUS STATUS_NO_MATCH = ntstatus(0xC0000272);
constexpr NTSTATUS STATUS_NOT_FOUND = ntstatus(0xC0000225);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = ntstatus(0xC0000005);
