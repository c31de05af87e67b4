#pragma once
// controlPanel: brings the control panel's window forward, or starts the panel program
// ("Pellox_USBPan.exe /TOFRONT", which a running panel hands to its first instance).

#include "asio/host_interface.h"

constexpr char kPanelWindowClass[] = "Pellox_USB Class";
constexpr char kPanelProgram[] = "Pellox_USBPan.exe";
constexpr char kPanelParameters[] = "/TOFRONT";

// The host's thread. Starts the pipe server first when none runs (0 at once when it cannot);
// returns 0.
ASIOError openControlPanel();
