#include "driver/mix/routing_mix.h"

#include "platform/kernel/irql.h"

RoutingMix::RoutingMix(DeviceState& state) : state_(state) { PAGED_CODE(); }
