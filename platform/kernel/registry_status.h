#pragma once
// The status codes that only the registry routines answer with.

#include "platform/base/ntstatus.h"

constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = ntstatus(0xC000003A);
constexpr NTSTATUS STATUS_UNKNOWN_REVISION = ntstatus(0xC0000058);
constexpr NTSTATUS STATUS_DISK_FULL = ntstatus(0xC000007F);
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = ntstatus(0xC000014C);
constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = ntstatus(0xC000016B);
