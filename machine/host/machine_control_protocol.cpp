#include "machine/host/machine_control_protocol.h"

#include <cmath>

namespace {

// JSON has no infinities: silence travels as null.
nlohmann::json Level(double dbfs) { return std::isfinite(dbfs) ? nlohmann::json(dbfs) : nlohmann::json(nullptr); }
double LevelFrom(const nlohmann::json& value) {
  return value.is_number() ? value.get<double>() : -std::numeric_limits<double>::infinity();
}

}  // namespace

nlohmann::json StatusToJson(const MachineStatus& s) {
  return {
      {"plugged", s.plugged},
      {"deviceState", s.deviceState},
      {"source", s.source},
      {"sink", s.sink},
      {"deviceRate", s.deviceRate},
      {"usbFrames", s.usbFrames},
      {"transfersCompleted", s.transfersCompleted},
      {"transfersCancelled", s.transfersCancelled},
      {"missedPlaybackFrames", s.missedPlaybackFrames},
      {"missedCaptureFrames", s.missedCaptureFrames},
      {"outputPeakDbfs", {Level(s.outputPeakDbfs[0]), Level(s.outputPeakDbfs[1])}},
      {"suspended", s.suspended},
      {"recording", s.recording},
  };
}

MachineStatus StatusFromJson(const nlohmann::json& j) {
  MachineStatus s;
  s.plugged = j.value("plugged", false);
  s.deviceState = j.value("deviceState", "");
  s.source = j.value("source", "");
  s.sink = j.value("sink", "");
  s.deviceRate = j.value("deviceRate", 0u);
  s.usbFrames = j.value("usbFrames", uint64_t{0});
  s.transfersCompleted = j.value("transfersCompleted", uint64_t{0});
  s.transfersCancelled = j.value("transfersCancelled", uint64_t{0});
  s.missedPlaybackFrames = j.value("missedPlaybackFrames", uint64_t{0});
  s.missedCaptureFrames = j.value("missedCaptureFrames", uint64_t{0});
  if (auto peaks = j.find("outputPeakDbfs"); peaks != j.end() && peaks->is_array() && peaks->size() == 2) {
    s.outputPeakDbfs[0] = LevelFrom((*peaks)[0]);
    s.outputPeakDbfs[1] = LevelFrom((*peaks)[1]);
  }
  s.suspended = j.value("suspended", false);
  s.recording = j.value("recording", "");
  return s;
}

bool SourceFromJson(const nlohmann::json& request, SourceChoice* choice, std::string* error) {
  const std::string kind = request.value("kind", "");
  if (kind == "silence") {
    choice->kind = SourceChoice::Kind::Silence;
  } else if (kind == "tone") {
    choice->kind = SourceChoice::Kind::Tone;
    choice->frequencyHz = request.value("frequency", 1000.0);
    choice->levelDbfs = request.value("level", -6.0);
    if (!(choice->frequencyHz > 0 && choice->frequencyHz < 48000) || !(choice->levelDbfs <= 0)) {
      *error = "a tone needs a frequency between 0 and 48000 Hz and a level at or below 0 dBFS";
      return false;
    }
  } else if (kind == "wav") {
    choice->kind = SourceChoice::Kind::WavFile;
    choice->path = request.value("path", "");
    if (choice->path.empty()) {
      *error = "a WAV source needs a file";
      return false;
    }
  } else if (kind == "loopback") {
    choice->kind = SourceChoice::Kind::Loopback;
    choice->delayFrames = request.value("delay", 0u);
    if (choice->delayFrames > 96000) {
      *error = "the loopback cable delays by at most 96000 frames";
      return false;
    }
  } else {
    *error = "unknown source '" + kind + "' (silence, tone, wav, loopback)";
    return false;
  }
  return true;
}

bool SinkFromJson(const nlohmann::json& request, SinkChoice* choice, std::string* error) {
  const std::string kind = request.value("kind", "");
  if (kind == "meter") {
    choice->kind = SinkChoice::Kind::MeterOnly;
  } else if (kind == "wav") {
    choice->kind = SinkChoice::Kind::WavFile;
    choice->path = request.value("path", "");
    if (choice->path.empty()) {
      *error = "a WAV sink needs a file";
      return false;
    }
  } else {
    *error = "unknown sink '" + kind + "' (meter, wav)";
    return false;
  }
  return true;
}
