#pragma once
// The files the machine's WAV source and sink are given come from its user, who may name
// anything: a named pipe would hold the machine's control thread in open() until a writer came,
// a device node would be read or written forever. Only regular files (or, to record into, a
// name with no file yet) are handed to the WAV reader and writer; the check itself never waits.

#include <string>

enum class WavPathUse { Read, Write };

// True when `path` may be used; `*existed` tells whether something was there (a refused
// recording must not leave behind a file it made). False with a sentence for the user in *error.
bool CheckWavPath(const std::string& path, WavPathUse use, bool* existed, std::string* error);
