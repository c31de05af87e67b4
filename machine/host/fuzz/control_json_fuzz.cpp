// One message on the machine's control socket, as a program of the machine's user may send it:
// parsed as the server parses it, then read by each request reader. Whatever a reader accepts
// lies in the range it promises; whatever it refuses comes with a sentence. An argument of the
// wrong type throws, which the server answers with a sentence of its own. The status reader is
// the command line's side, fed with what it takes for the machine's answer.

#include <cstdint>
#include <string>

#include "machine/host/machine_control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxControlMessageBytes) return 0;
  const nlohmann::json request = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!request.is_object()) return 0;
  try {
    (void)request.value("command", "");
    SourceChoice source;
    std::string error;
    if (SourceFromJson(request, &source, &error)) {
      switch (source.kind) {
        case SourceChoice::Kind::Tone:
          if (!(source.frequencyHz > 0 && source.frequencyHz < 48000) || !(source.levelDbfs <= 0)) __builtin_trap();
          break;
        case SourceChoice::Kind::WavFile:
          if (source.path.empty()) __builtin_trap();
          break;
        case SourceChoice::Kind::Loopback:
          if (source.delayFrames > 96000) __builtin_trap();
          break;
        case SourceChoice::Kind::Silence:
          break;
      }
    } else if (error.empty()) {
      __builtin_trap();
    }
    SinkChoice sink;
    error.clear();
    if (SinkFromJson(request, &sink, &error)) {
      if (sink.kind == SinkChoice::Kind::WavFile && sink.path.empty()) __builtin_trap();
    } else if (error.empty()) {
      __builtin_trap();
    }
  } catch (const nlohmann::json::exception&) {
  }
  try {
    (void)StatusFromJson(request);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
