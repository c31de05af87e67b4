#pragma once
// The status only a transport answers with: the daemon did not answer within the limit its
// client set (SocketTransport::connect).

#include "platform/base/ntstatus.h"

constexpr NTSTATUS STATUS_IO_TIMEOUT = ntstatus(0xC00000B5);
