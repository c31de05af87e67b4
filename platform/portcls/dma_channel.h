#pragma once
// The master DMA channel a WavePci port hands out (see IDmaChannel: it does nothing).

#include "platform/portcls/interfaces.h"

// Passive level. STATUS_INSUFFICIENT_RESOURCES when the pool fails.
NTSTATUS NewInertDmaChannel(IDmaChannel** channel, ULONG maximumLength);
