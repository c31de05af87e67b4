#pragma once
// What the child device answers to ID queries: the audio adapter's driver installs on these.

#include <string>

#include "platform/base/basetypes.h"
#include "platform/kernel/pnp_types.h"

// The answer to `type` for child `instance`, with its terminating zeros (a list ends with an empty
// string: two zeros); empty for a type the child does not answer.
std::u16string ChildIdAnswer(BUS_QUERY_ID_TYPE type, ULONG instance);
