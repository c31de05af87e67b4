#pragma once
// Which commands a device in a given Plug and Play state serves: a started device every one; a
// surprise-removed device only the three a client needs to let go (release its shared buffers,
// withdraw its rings, unmap the status block); any other state none.

#include <cstdint>

#include "driver/pnp/fdo_extension.h"

bool CommandAllowed(PnpState state, uint32_t group, uint32_t command);
