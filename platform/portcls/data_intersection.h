#pragma once
// Matching formats against a pin's data ranges: the check of a client's format when it creates a
// pin, and the data-intersection request (a client's ranges against the pin's, answered by the
// miniport or, when it declines, by the library's default).

#include "platform/portcls/descriptors.h"

struct IMiniport;

// Whether the major format, subformat and specifier of `a` and `b` agree (a wildcard in either
// agrees with anything).
bool RangesAgree(const KSDATARANGE& a, const KSDATARANGE& b);

// Whether a client's format of `bytes` bytes can be handed to the miniport for pin creation: its
// size is consistent (FormatSize within `bytes`, a wave format wholly inside it when the
// specifier says there is one) and it agrees with one of the pin's ranges. Channels, bits and rate
// are the miniport's to judge.
bool FormatFitsPin(const KSDATAFORMAT& format, ULONG bytes, const PCPIN_DESCRIPTOR& pin);

// The library's own intersection of one client range with one of the pin's: for audio ranges with
// the wave-format specifier, a PCM KSDATAFORMAT_WAVEFORMATEX with the most channels, the widest
// sample and the highest rate both ranges allow; for other ranges, a bare KSDATAFORMAT naming the
// pin's formats. STATUS_NO_MATCH when the ranges do not overlap; STATUS_BUFFER_OVERFLOW with the
// size in `*written` when `outputBytes` is 0, STATUS_BUFFER_TOO_SMALL when short.
NTSTATUS DefaultDataIntersection(const KSDATARANGE& clientRange, const KSDATARANGE& ownRange, ULONG outputBytes,
                                 PVOID output, ULONG* written);

// The data-intersection request of a client: `ranges` (a KSMULTIPLE_ITEM of client ranges, each
// padded to 8 bytes, `rangesBytes` long in all) against pin `pinId`, client range by client range
// and pin range by pin range, the miniport first. Returns the first answer that is not
// STATUS_NO_MATCH; STATUS_INVALID_PARAMETER for a malformed list.
NTSTATUS IntersectWithPin(IMiniport& miniport, const PCPIN_DESCRIPTOR& pin, ULONG pinId, const KSMULTIPLE_ITEM* ranges,
                          ULONG rangesBytes, ULONG outputBytes, PVOID output, ULONG* written);
