/*
 * Constructs the routing mix, keeping the state view and default-building its four caches.
 */
#include "driver/mix/routing_mix.h"

#include "platform/kernel/irql.h"

RoutingMix::RoutingMix(MixStateView state) : state_(state) { PAGED_CODE(); }
