#include "driver/mix/routing_mix.h"

#include <cstring>

#include "platform/kernel/irql.h"

RoutingMix::RoutingMix(DeviceState& state) : state_(state) {
  PAGED_CODE();
  std::memset(channelSums_, 0, sizeof channelSums_);
}
