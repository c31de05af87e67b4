#pragma once
// Operations that open a device interface for a single request and close it again: the audio
// adapter's rate-change notices (on its own control interface) and the panel's buffer-size
// command. Each finds the first present interface of its class through the configuration
// manager.

#include <cstdint>

#include "platform/base/guiddef.h"
#include "platform/win32/windows_types.h"

// The open handle of the first present interface of `interfaceClass` (the caller closes it), or
// INVALID_HANDLE_VALUE after printing "Failed to open device. Error <last error>\n" to standard
// output.
HANDLE openInterfaceOnce(const GUID& interfaceClass);

// Success flag of a SetBufferSize command (refuse flag 0) on the USB driver's interface; 0 when
// it cannot be opened.
BOOL setBufferSizeOnce(uint32_t frames);

// The adapter's answer word (it leaves it 0) to the notice that the rate is about to change from
// `oldRate` to `newRate`; 0 when its interface cannot be opened.
uint32_t notifyAdapterRateChangeBegin(uint32_t oldRate, uint32_t newRate);
// As above, for the notice that the change to `newRate` is over.
uint32_t notifyAdapterRateChangeEnd(uint32_t newRate);
