#pragma once
// The audio adapter's one entry into the driver: MessageDispatch(dispatchContext, type, message)
// of UsbAudioInterface. `dispatchContext` is the function device's extension, which outlives the
// child the adapter sits on; the audio object is looked up under the control lock on every call,
// so a message after a stop finds no object rather than a freed one.
//
// Levels. At passive level every message runs under the control lock, serialised with control
// requests and Plug and Play. Above it the lock cannot be taken: only the answers that need no
// device state (types 2, 18, 19, 20) are given, every other known type is traced and ignored
// (SetStreamFormat answers STATUS_INVALID_DEVICE_REQUEST in m6).
//
// What is checked here: the adapter's words are range-checked (owners, directions, channels,
// table indexes, counts); ring and function addresses are the adapter's and are taken as given.
// After a surprise removal, messages that would start streaming or change the rate do nothing;
// those that withdraw (stops, empty registrations and rings) still work.

#include <cstdint>

#include "formats/usb_audio_interface.h"

void MessageDispatch(void* dispatchContext, uint32_t type, DispatchMessage* message);
