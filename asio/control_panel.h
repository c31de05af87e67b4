#pragma once
// controlPanel: brings the control panel's window forward, or starts the panel program with
// "/TOFRONT" (a running panel is handed the command line by its second start).

#include <string>

#include "asio/host_interface.h"

constexpr char kPanelWindowClass[] = "Pellox_USB Class";
constexpr char kPanelProgram[] = "Pellox_USBPan.exe";
constexpr char kInstalledPanelName[] = "pellox-panel";
constexpr char kPanelParameters[] = "/TOFRONT";

// The panel program in `folder` when it is there and runnable, else kPanelProgram (looked up in
// PATH when started).
std::string panelProgramIn(const std::string& folder);
// The panel program beside this driver's module file, where the install puts both.
std::string panelProgram();

// The host's thread. Starts the pipe server first when none runs (0 at once when it cannot);
// returns 0.
ASIOError openControlPanel();
