#pragma once
// The device events the panel's device listener reports to the mixer component.

#include <cstdint>

enum ZEL_CallbackEvent : uint32_t {
  ZEL_CallbackEvent_DeviceAttached = 1,
  ZEL_CallbackEvent_DeviceDetached = 2,
  ZEL_CallbackEvent_ConfigurationChanged = 3,
  ZEL_CallbackEvent_Init = 4,
  ZEL_CallbackEvent_kIOMessageSystemWillSleep = 5,
  ZEL_CallbackEventkIOMessageSystemWillPowerOn = 6,
  ZEL_CallbackEventkIOMessageSystemHasPoweredOn = 7,
};
