#pragma once
// The command line's requests to a running machine. Each prints what the user needs and returns
// the program's exit code.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "machine/host/machine_folders.h"

// How long the commands below wait for each answer of the machine before they say it does not
// answer (kMachineAnswerLimit unless set).
void SetMachineAnswerLimit(std::chrono::milliseconds limit);

// Sends `request`; prints `done` on success, the machine's reason otherwise.
int RunMachineCommand(const MachineFolders& folders, const nlohmann::json& request, const std::string& done);

// As a client of the device: sets the input or output volume of both channels.
int SetVolume(const MachineFolders& folders, bool input, double decibels);

// Asks the machine to stop and waits until it has.
int StopMachine(const MachineFolders& folders);

// Prints the machine's status once, or every second for `watchSeconds` seconds.
int ShowStatus(const MachineFolders& folders, double watchSeconds);
