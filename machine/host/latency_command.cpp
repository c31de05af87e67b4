#include "machine/host/latency_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/audio_client/audio_client.h"

using audio_wire::Direction;
using audio_wire::SampleFormat;

namespace {

constexpr uint32_t kBufferFrames = 4096;
constexpr int kPulses = 5;
constexpr int kPeriodsBetweenPulses = 40;
constexpr int16_t kPulseLevel = 20000;

// One pulse sent while the program plays and records period by period: when it comes back, the
// frames between its send and its return, less what the cable adds, are the round trip; the two
// streams' delays read just after it was sent are what the OS path reports for it.
struct Pulse {
  int64_t measured = -1;
  int64_t reported = 0;
};

// A full-duplex program: each period it reads what the input took and writes a period out.
class Duplex {
 public:
  static std::unique_ptr<Duplex> open(const std::string& socket, std::string* error) {
    auto duplex = std::unique_ptr<Duplex>(new Duplex);
    duplex->input_ = AudioStream::open(
        socket, {.direction = Direction::Capture, .format = SampleFormat::Int16, .bufferFrames = kBufferFrames}, error);
    if (duplex->input_ == nullptr) return nullptr;
    duplex->output_ = AudioStream::open(
        socket, {.direction = Direction::Playback, .format = SampleFormat::Int16, .bufferFrames = kBufferFrames},
        error);
    if (duplex->output_ == nullptr) return nullptr;
    duplex->period_ = duplex->input_->periodFrames();
    duplex->in_.resize(2 * duplex->period_);
    duplex->out_.assign(2 * duplex->period_, 0);
    return duplex;
  }

  uint32_t rate() const { return output_->rate(); }

  // One period through; false when a stream ended. `pulse` puts a pulse at the period's start.
  bool step(bool pulse) {
    if (pulse) {
      readAtSend_ = read_;
      writtenAtSend_ = written_;
    }
    const long got = input_->read(in_.data(), period_);
    if (got == -EPIPE) return true;
    if (got < 0) return false;
    for (long frame = 0; frame < got; ++frame, ++read_) {
      if (std::abs(in_[2 * frame]) > kPulseLevel / 2 && heardAt_ < 0 && sentAt_ >= 0) heardAt_ = read_;
    }
    out_[0] = out_[1] = pulse ? kPulseLevel : 0;
    if (pulse) {
      sentAt_ = written_;
      heardAt_ = -1;
    }
    for (long done = 0; done < got;) {
      const long put = output_->write(out_.data() + 2 * done, static_cast<uint32_t>(got - done));
      if (put == -EPIPE) continue;
      if (put < 0) return false;
      done += put;
      written_ += put;
    }
    if (pulse) reportedAtSend_ = int64_t{output_->delay()} + input_->delay();
    return true;
  }

  // After a pulse and enough periods for it to come back: the measured and the reported round trip.
  Pulse result(uint32_t cableDelay) const {
    Pulse pulse;
    if (heardAt_ < 0) return pulse;
    // Reading and writing in step, the input's count runs (read - written) ahead of the output's:
    // what is left of the pulse's way is the path's round trip.
    pulse.measured = heardAt_ - sentAt_ - (readAtSend_ - writtenAtSend_) - cableDelay;
    pulse.reported = reportedAtSend_;
    return pulse;
  }

 private:
  Duplex() = default;
  std::unique_ptr<AudioStream> input_, output_;
  uint32_t period_ = 0;
  std::vector<int16_t> in_, out_;
  int64_t read_ = 0, written_ = 0;
  int64_t sentAt_ = -1, heardAt_ = -1;
  int64_t readAtSend_ = 0, writtenAtSend_ = 0, reportedAtSend_ = 0;
};

}  // namespace

int MeasureLatency(const MachineFolders& folders, uint32_t cableDelay) {
  std::string error;
  std::unique_ptr<Duplex> duplex = Duplex::open(AudioSocketPath(folders.runtime), &error);
  if (duplex == nullptr) {
    std::fprintf(stderr, "pellox-machine: %s\n", error.c_str());
    return 1;
  }
  std::vector<Pulse> pulses;
  for (int p = 0; p < kPulses; ++p) {
    for (int period = 0; period < kPeriodsBetweenPulses; ++period) {
      if (!duplex->step(period == kPeriodsBetweenPulses / 4)) {
        std::fprintf(stderr, "pellox-machine: the streams ended\n");
        return 1;
      }
    }
    pulses.push_back(duplex->result(cableDelay));
  }
  std::erase_if(pulses, [](const Pulse& p) { return p.measured < 0; });
  if (pulses.empty()) {
    std::fprintf(stderr,
                 "pellox-machine: no pulse came back (is the device's output wired to its input? "
                 "pellox-machine source loopback)\n");
    return 1;
  }
  std::sort(pulses.begin(), pulses.end(), [](const Pulse& a, const Pulse& b) { return a.measured < b.measured; });
  const Pulse& median = pulses[pulses.size() / 2];
  const double msPerFrame = 1000.0 / duplex->rate();
  std::printf("round trip at %u Hz: measured %lld frames (%.2f ms), reported %lld frames (%.2f ms)\n", duplex->rate(),
              static_cast<long long>(median.measured), median.measured * msPerFrame,
              static_cast<long long>(median.reported), median.reported * msPerFrame);
  return 0;
}
