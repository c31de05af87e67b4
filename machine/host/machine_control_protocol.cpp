/*
 * Converts between MachineStatus and the JSON sent over the control socket, and checks the
 * arguments of source and sink requests. On the way out, a non-finite level is written as null and
 * a driver that did not answer is written as null. On the way back, counts, peak lists and levels
 * that are missing or mistyped become 0, an empty list or silence, so a partial answer still
 * prints. Request arguments are handled the other way round: a value out of range is refused
 * through WholeNumber rather than clamped, and the reason is written as a sentence for the user.
 */
#include "machine/host/machine_control_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// JSON has no infinities: silence travels as null.
nlohmann::json Level(double dbfs) { return std::isfinite(dbfs) ? nlohmann::json(dbfs) : nlohmann::json(nullptr); }
// Reverses Level: any non-number, null included, becomes minus infinity, which the printing side
// shows as silent.
double LevelFrom(const nlohmann::json& value) {
  return value.is_number() ? value.get<double>() : -std::numeric_limits<double>::infinity();
}

// A whole number in [low, high] from request[name] (absent: `fallback`). Refused, never wrapped:
// 4294967301 frames is not 5.
bool WholeNumber(const nlohmann::json& request, const char* name, int64_t low, int64_t high, int64_t fallback,
                 int64_t* value, std::string* error) {
  // An absent key is not an error: the fallback is used as given, without being checked against
  // the range.
  const auto found = request.find(name);
  if (found == request.end()) {
    *value = fallback;
    return true;
  }
  bool inRange = false;
  // Unsigned is tested first because is_number_integer also holds for unsigned values. The
  // comparison stays in uint64_t, so 4294967301 remains above high instead of being cut to 32
  // bits. A fraction, string or bool matches neither branch and is refused.
  if (found->is_number_unsigned()) {
    const uint64_t number = found->get<uint64_t>();
    inRange = number <= static_cast<uint64_t>(high) && static_cast<int64_t>(number) >= low;
    *value = static_cast<int64_t>(number);
  } else if (found->is_number_integer()) {
    *value = found->get<int64_t>();
    inRange = *value >= low && *value <= high;
  }
  // With name "delay", low 0 and high 96000, the sentence reads "the delay must be a whole number
  // from 0 to 96000".
  if (!inRange) {
    *error = std::string("the ") + name + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
  }
  return inRange;
}

// A count from the machine's answer: a whole number that fits `T`, else 0. A fraction, a string or
// a number too large is never converted (that would wrap, or be undefined for a huge fraction).
template <typename T>
T CountFrom(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  // is_number_integer holds for both signed and unsigned JSON integers, so only absent keys,
  // fractions, strings, bools and null are turned away here.
  if (found == object.end() || !found->is_number_integer()) return 0;
  const auto highest = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (found->is_number_unsigned()) {
    const uint64_t number = found->get<uint64_t>();
    // For T = uint32_t, 4294967301 is above highest and gives 0 rather than wrapping to 5.
    return number <= highest ? static_cast<T>(number) : 0;
  }
  const int64_t number = found->get<int64_t>();
  // Negative values are refused for every T: a pid of -1 reads as 0, not -1.
  return number >= 0 && static_cast<uint64_t>(number) <= highest ? static_cast<T>(number) : 0;
}

nlohmann::json StreamsToJson(const std::vector<AudioStreamStatus>& streams) {
  nlohmann::json list = nlohmann::json::array();
  for (const AudioStreamStatus& s : streams) {
    // These keys must match the ones StreamsFromJson reads; a renamed key comes back as its
    // default.
    list.push_back({{"program", s.program}, {"pid", s.pid}, {"direction", s.direction}, {"rate", s.rate},
                    {"bits", s.bits}, {"position", s.position}, {"xruns", s.xruns}, {"state", s.state}});
  }
  return list;
}

std::vector<AudioStreamStatus> StreamsFromJson(const nlohmann::json& j) {
  std::vector<AudioStreamStatus> streams;
  const auto list = j.find("audioStreams");
  if (list == j.end() || !list->is_array()) return streams;
  for (const auto& item : *list) {
    // An item that is not an object is skipped, and the other streams are still read.
    if (!item.is_object()) continue;
    // Brace initialization follows AudioStreamStatus's member order, so the order of these values
    // must follow that struct's declaration.
    streams.push_back({item.value("program", ""), CountFrom<int>(item, "pid"), item.value("direction", ""),
                       CountFrom<uint32_t>(item, "rate"), CountFrom<uint32_t>(item, "bits"),
                       CountFrom<uint64_t>(item, "position"), CountFrom<uint32_t>(item, "xruns"),
                       item.value("state", "")});
  }
  return streams;
}

std::vector<std::string> StringsFromJson(const nlohmann::json& j, const char* name) {
  std::vector<std::string> strings;
  if (auto list = j.find(name); list != j.end() && list->is_array()) {
    for (const auto& item : *list) {
      // Non-string items are dropped, and the rest are kept.
      if (item.is_string()) strings.push_back(item.get<std::string>());
    }
  }
  return strings;
}

}  // namespace

nlohmann::json StatusToJson(const MachineStatus& s) {
  // Each key is read back by StatusFromJson under the same name, and a renamed key silently
  // becomes its default there. A driver that did not answer goes out as null, which the reader,
  // needing an object, turns back into driverAnswered false.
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
      {"settingsNotes", s.settingsNotes},
      {"driver", s.driverAnswered ? nlohmann::json{{"rate", s.driver.rate},
                                                   {"bufferFrames", s.driver.bufferFrames},
                                                   {"playbackTransfers", s.driver.playbackTransfers},
                                                   {"inputPeak", {s.driver.inputPeak[0], s.driver.inputPeak[1]}},
                                                   {"outputPeak", {s.driver.outputPeak[0], s.driver.outputPeak[1]}},
                                                   {"resubmitsRefused", s.driver.resubmitsRefused},
                                                   {"transfersAbandoned", s.driver.transfersAbandoned}}
                                  : nlohmann::json(nullptr)},
      {"subdevices", s.subdevices},
      {"waveFilter", s.waveFilter},
      {"audioStreams", StreamsToJson(s.audioStreams)},
  };
}

MachineStatus StatusFromJson(const nlohmann::json& j) {
  MachineStatus s;
  s.plugged = j.value("plugged", false);
  s.deviceState = j.value("deviceState", "");
  s.source = j.value("source", "");
  s.sink = j.value("sink", "");
  s.deviceRate = CountFrom<uint32_t>(j, "deviceRate");
  s.usbFrames = CountFrom<uint64_t>(j, "usbFrames");
  s.transfersCompleted = CountFrom<uint64_t>(j, "transfersCompleted");
  s.transfersCancelled = CountFrom<uint64_t>(j, "transfersCancelled");
  s.missedPlaybackFrames = CountFrom<uint64_t>(j, "missedPlaybackFrames");
  s.missedCaptureFrames = CountFrom<uint64_t>(j, "missedCaptureFrames");
  // Both levels are taken only when exactly two are given; otherwise outputPeakDbfs keeps the
  // values MachineStatus starts with.
  if (auto peaks = j.find("outputPeakDbfs"); peaks != j.end() && peaks->is_array() && peaks->size() == 2) {
    s.outputPeakDbfs[0] = LevelFrom((*peaks)[0]);
    s.outputPeakDbfs[1] = LevelFrom((*peaks)[1]);
  }
  s.suspended = j.value("suspended", false);
  s.recording = j.value("recording", "");
  s.settingsNotes = StringsFromJson(j, "settingsNotes");
  s.subdevices = StringsFromJson(j, "subdevices");
  s.waveFilter = j.value("waveFilter", "");
  s.audioStreams = StreamsFromJson(j);
  // driverAnswered becomes true whenever "driver" is an object, even an empty one, and missing
  // figures then read as 0.
  if (auto driver = j.find("driver"); driver != j.end() && driver->is_object()) {
    s.driverAnswered = true;
    s.driver.rate = CountFrom<uint32_t>(*driver, "rate");
    s.driver.bufferFrames = CountFrom<uint32_t>(*driver, "bufferFrames");
    s.driver.playbackTransfers = CountFrom<uint32_t>(*driver, "playbackTransfers");
    s.driver.resubmitsRefused = CountFrom<uint32_t>(*driver, "resubmitsRefused");
    s.driver.transfersAbandoned = CountFrom<uint32_t>(*driver, "transfersAbandoned");
    for (const char* name : {"inputPeak", "outputPeak"}) {
      const auto peaks = driver->find(name);
      if (peaks == driver->end() || !peaks->is_array() || peaks->size() != 2) continue;
      // The loop runs over the two key names, and this picks the array that each name fills.
      uint8_t* into = std::string_view(name) == "inputPeak" ? s.driver.inputPeak : s.driver.outputPeak;
      for (int channel = 0; channel < 2; ++channel) {
        // Only unsigned entries are taken, each capped at 127 to keep within the 7 bits a peak
        // byte holds: 200 becomes 127. A negative or non-number entry leaves that channel
        // unchanged.
        if ((*peaks)[channel].is_number_unsigned()) into[channel] = static_cast<uint8_t>(std::min(127u, (*peaks)[channel].get<unsigned>()));
      }
    }
  }
  return s;
}

bool SourceFromJson(const nlohmann::json& request, SourceChoice* choice, std::string* error) {
  // A missing "kind" reads as empty and ends in the unknown-source sentence below; a non-string
  // "kind" throws for the caller to catch.
  const std::string kind = request.value("kind", "");
  if (kind == "silence") {
    choice->kind = SourceChoice::Kind::Silence;
  } else if (kind == "tone") {
    choice->kind = SourceChoice::Kind::Tone;
    choice->frequencyHz = request.value("frequency", 1000.0);
    choice->levelDbfs = request.value("level", -6.0);
    // Both bounds are exclusive for the frequency, so 0 and 48000 Hz are refused. A level of
    // exactly 0 dBFS is accepted. The defaults, 1000 Hz and -6 dBFS, pass.
    if (!(choice->frequencyHz > 0 && choice->frequencyHz < 48000) || !(choice->levelDbfs <= 0)) {
      *error = "a tone needs a frequency between 0 and 48000 Hz and a level at or below 0 dBFS";
      return false;
    }
  } else if (kind == "wav") {
    choice->kind = SourceChoice::Kind::WavFile;
    // Defaulting to "" means an absent path and an empty path are refused alike.
    choice->path = request.value("path", "");
    if (choice->path.empty()) {
      *error = "a WAV source needs a file";
      return false;
    }
  } else if (kind == "loopback") {
    choice->kind = SourceChoice::Kind::Loopback;
    int64_t delay = 0;
    // The delay is optional and defaults to 0 frames. When present, it is limited to 0 through
    // kMaxLoopbackDelayFrames, so the cast to uint32_t below cannot wrap.
    if (!WholeNumber(request, "delay", 0, kMaxLoopbackDelayFrames, 0, &delay, error)) return false;
    choice->delayFrames = static_cast<uint32_t>(delay);
  } else {
    *error = "unknown source '" + kind + "' (silence, tone, wav, loopback)";
    return false;
  }
  return true;
}

bool SinkFromJson(const nlohmann::json& request, SinkChoice* choice, std::string* error) {
  const std::string kind = request.value("kind", "");
  // A meter takes no arguments; any other keys in the request are ignored.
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
