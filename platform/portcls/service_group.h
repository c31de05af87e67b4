#pragma once
// Service groups and the sinks the ports put in them.

#include "platform/portcls/interfaces.h"

// A sink that calls `service(context)` when its group is served: how a port puts a miniport's or a
// miniport stream's Service into a service group. Any level up to dispatch; null when the pool
// fails.
IServiceSink* NewServiceCallback(void (*service)(void* context), void* context);
