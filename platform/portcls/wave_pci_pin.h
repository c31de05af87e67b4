#pragma once
// A pin of a WavePci port: the port's side of one miniport stream (IPortWavePciStream), the queue
// of the client's buffers, their mappings, the stream's state and position.

#include "platform/portcls/ks_file.h"

// Passive level, by the WavePci port for a filter's create. Asks the filter's miniport for a
// stream with a copy of `format` (which the pin keeps for the stream's life) and puts the stream in
// the service group it returns. On failure nothing stays: the miniport's status, or
// STATUS_INSUFFICIENT_RESOURCES when the pool fails. On success the pin owns the filter's
// reference taken for it (FilterFile::createPin) and gives it back as it closes; on failure it
// stays the caller's.
NTSTATUS NewWavePciPin(FilterFile& filter, ULONG pinId, const KSDATAFORMAT& format, KsFile** pin);
