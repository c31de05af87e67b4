#pragma once
// The machine's control socket: one JSON object per SOCK_SEQPACKET message each way. A request
// names a "command" (plug, unplug, suspend, resume, source, sink, status, stop) with its
// arguments; the answer has "ok" and either "error" (a sentence for the user) or what the
// command returns ("status" for status).

#include <nlohmann/json.hpp>
#include <string>

#include "machine/host/machine_status.h"
#include "machine/host/simulated_machine.h"

constexpr size_t kMaxControlMessageBytes = 64 * 1024;
constexpr int64_t kMaxLoopbackDelayFrames = 96000;

nlohmann::json StatusToJson(const MachineStatus& status);
MachineStatus StatusFromJson(const nlohmann::json& json);

// Reads a source or sink request; false with a sentence in *error when an argument is missing,
// out of its range (never wrapped into it) or of the wrong kind. A value of the wrong type may
// also throw nlohmann::json::exception.
bool SourceFromJson(const nlohmann::json& request, SourceChoice* choice, std::string* error);
bool SinkFromJson(const nlohmann::json& request, SinkChoice* choice, std::string* error);
