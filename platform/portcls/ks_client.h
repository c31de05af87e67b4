#pragma once
// The client side of kernel streaming, for kernel code (the system audio engine, tests): open a
// filter by its device interface, ask and set properties, create a pin with a format, hand it
// buffers, close. Every call is passive level unless marked; each returns the driver's status.

#include <string_view>

#include "platform/kernel/io.h"
#include "platform/portcls/ks.h"

// Opens the filter behind the enabled device interface `link` (KiOpenDeviceInterfaceFile).
NTSTATUS KsOpenFilter(std::string_view link, PFILE_OBJECT* filter);

// Creates pin `pinId` of the open `filter` with `format` (a KSDATAFORMAT of FormatSize bytes and
// what follows it). The filter must stay open until the pin is closed.
NTSTATUS KsCreatePin(PFILE_OBJECT filter, ULONG pinId, const KSDATAFORMAT& format, PFILE_OBJECT* pin);

// Closes a filter or pin (KiCloseFile). A pin stops first and its queued buffers complete with
// STATUS_CANCELLED.
void KsCloseFile(PFILE_OBJECT file);

// One property request: `request` of `requestBytes` (a KSPROPERTY, KSP_PIN, KSP_NODE ... with its
// Flags set) and the value buffer. `*written` gets the bytes of value produced, or the size needed
// with STATUS_BUFFER_OVERFLOW.
NTSTATUS KsProperty(PFILE_OBJECT file, const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                    ULONG* written);

// Shorthands of KsProperty for the common requests.
NTSTATUS KsGetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, void* value, ULONG valueBytes, ULONG* written);
NTSTATUS KsSetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, const void* value, ULONG valueBytes);
NTSTATUS KsSetPinState(PFILE_OBJECT pin, KSSTATE state);

// Called once a buffer's request completed: its status (STATUS_CANCELLED when the pin stopped or
// the request was cancelled) and the header, whose DataUsed says what was moved. Up to dispatch
// level, on the thread that completed it.
using KsStreamCompletion = void (*)(NTSTATUS status, KSSTREAM_HEADER* header, void* context);

// Up to dispatch level. Hands `header` (and the buffer it names, both kernel memory staying valid
// until the completion) to the pin: to play (render pins) or to fill (capture pins). On success
// `*request` (if given) is the IRP, for IoCancelIrp until the completion runs. Returns
// STATUS_PENDING once queued; any other status means the completion already ran with it (or, with
// STATUS_INSUFFICIENT_RESOURCES, that nothing was sent and it never runs).
NTSTATUS KsSubmitStreamBuffer(PFILE_OBJECT pin, bool render, KSSTREAM_HEADER* header, KsStreamCompletion completion,
                              void* context, PIRP* request);

// A request made once for a pin and submitted again for every period, so that a stream's
// submissions allocate nothing and take no lock. Made and freed at passive level; it holds a
// reference to the pin's device stack, and the pin stays open until the request is freed, which
// is only once its last submission has completed.
struct KsStreamRequest;
// STATUS_INSUFFICIENT_RESOURCES (nothing made) when the pool fails.
NTSTATUS KsAllocateStreamRequest(PFILE_OBJECT pin, bool render, KsStreamRequest** request);
void KsFreeStreamRequest(KsStreamRequest* request);
// Up to dispatch level, with no earlier submission of `request` pending (its own completion may
// submit it again). Returns STATUS_PENDING once queued; any other status means the completion
// already ran with it.
NTSTATUS KsSubmitStreamRequest(KsStreamRequest* request, KSSTREAM_HEADER* header, KsStreamCompletion completion,
                               void* context);
