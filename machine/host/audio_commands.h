#pragma once
// `pellox-machine play` and `record`: ordinary client programs of the machine's system audio
// engine, with a progress line. Each prints what the user needs and returns the exit code.

#include <optional>
#include <string>

#include "machine/host/machine_folders.h"

// Plays the sound file at `path` (converted to the device's rate when it has another) and waits
// until the device has played it.
int PlayFile(const MachineFolders& folders, const std::string& path);

// Records `seconds` of the device's input (without a limit: until SIGINT or SIGTERM, which end a
// limited recording early too) into `path` (WAV, or FLAC by its extension), in 24-bit samples
// where the device captures them, else 16-bit. The file is closed whole either way.
int RecordFile(const MachineFolders& folders, const std::string& path, std::optional<double> seconds);
