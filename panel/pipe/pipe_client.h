#pragma once
// The panel's notices to the streaming driver, which serves a named pipe while a host has it
// loaded: after a sample-rate or buffer-size change, one 20-byte message on a connection of its
// own ("sr48000", "lc256", ... followed by zero bytes). No answer is read.

#include <array>
#include <string_view>

constexpr const char* kAsioPipeName = "\\\\.\\pipe\\TALVORPipe666";
constexpr size_t kPipeMessageBytes = 20;

// `text` followed by zero bytes up to 20; a longer text is cut to 19 bytes, so that every message
// ends in a zero byte.
std::array<char, kPipeMessageBytes> pipeMessageOf(std::string_view text);

// Opens the pipe, writes the message in one call, closes. False when no server takes the
// connection (no host has the driver loaded, or none accepted it within the pipe's accept wait)
// or the write failed (the server left); the message is then dropped.
bool sendPipeMessage(std::string_view text);
