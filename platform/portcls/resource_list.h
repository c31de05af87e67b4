#pragma once
// The resources of an adapter's start. A USB audio adapter has none.

#include "platform/portcls/interfaces.h"

// Passive level. An empty resource list with one reference, or null when the pool fails.
IResourceList* NewEmptyResourceList();
