// The ALSA PCM type `pellox`: a program's stream handed to the machine's system audio engine
// through the audio client. The engine takes the device's rate, stereo, 16- or 32-bit samples; a
// `plug` PCM over this one converts the rest (see pellox.conf).
//
// ALSA's buffer is the start of the stream's ring (the ring is the next power of two that holds
// it), so the ring never holds more than ALSA thinks is queued and the hardware pointer is simply
// the frames the application moved minus those still in the ring. The ring is opened anew at each
// prepare: that is how a stopped stream drops what it held and how an xrun is recovered.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "machine/host/machine_folders.h"
#include "platform/audio_client/audio_client.h"

namespace {

constexpr unsigned kChannels = 2;

struct PelloxPcm {
  snd_pcm_ioplug_t io{};
  std::string socketPath;
  audio_wire::Direction direction = audio_wire::Direction::Playback;
  std::unique_ptr<AudioStream> stream;
  uint64_t moved = 0;        // frames the application wrote into (read out of) the ring since prepare
  uint32_t xrunsAtStart = 0;
  bool started = false;
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_uframes_t availMin = 1;
  // What ALSA polls: a descriptor that lives as long as the PCM, made to name each new stream's
  // wake descriptor at its prepare (streams come and go, programs keep the descriptors they got).
  int wake = -1;
};

PelloxPcm* Of(snd_pcm_ioplug_t* io) { return static_cast<PelloxPcm*>(io->private_data); }

// Frames in the ring that the engine has not taken (playback) or the application not read (capture).
uint32_t RingFilled(const PelloxPcm& pcm) {
  return pcm.direction == audio_wire::Direction::Playback ? pcm.stream->bufferFrames() - pcm.stream->available()
                                                          : pcm.stream->available();
}

int Prepare(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  pcm->stream.reset();
  AudioStreamOptions options;
  options.direction = pcm->direction;
  options.rate = io->rate;
  options.channels = io->channels;
  options.format = io->format == SND_PCM_FORMAT_S32_LE ? audio_wire::SampleFormat::Int32 : audio_wire::SampleFormat::Int16;
  options.bufferFrames = std::bit_ceil(std::max<uint32_t>(static_cast<uint32_t>(io->buffer_size), audio_wire::kMinBufferFrames));
  // ALSA waits on the poll descriptor itself; the stream never blocks.
  options.nonBlocking = true;
  std::string error;
  pcm->stream = AudioStream::open(pcm->socketPath, options, &error);
  if (!pcm->stream) {
    SNDERR("pellox: %s", error.c_str());
    return -ENODEV;
  }
  if (dup3(pcm->stream->pollDescriptor(), pcm->wake, O_CLOEXEC) < 0) {
    const int failure = errno;
    SNDERR("pellox: cannot hand over the stream's wake descriptor: %s", std::strerror(failure));
    pcm->stream.reset();
    return -failure;
  }
  pcm->moved = 0;
  pcm->started = false;
  return 0;
}

int Start(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  if (!pcm->stream) return -EBADFD;
  // The engine may have found the ring empty before the application started: no xrun of its.
  pcm->xrunsAtStart = pcm->stream->xruns();
  pcm->started = true;
  return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  pcm->stream.reset();
  pcm->started = false;
  return 0;
}

bool StreamEnded(const AudioStream& stream) {
  const audio_wire::StreamState state = stream.state();
  return state == audio_wire::StreamState::FormatGone || state == audio_wire::StreamState::Closed;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  if (!pcm->stream) return 0;
  if (StreamEnded(*pcm->stream)) return -ENODEV;
  if (pcm->started && pcm->stream->xruns() != pcm->xrunsAtStart) return -EPIPE;
  // Before the start a playback stream's pointer stays put, so that the start comes once the
  // application has queued its start threshold (the engine already plays what is queued).
  uint64_t position = 0;
  if (pcm->direction == audio_wire::Direction::Capture) {
    position = pcm->moved + RingFilled(*pcm);
  } else if (pcm->started) {
    position = pcm->moved - RingFilled(*pcm);
  }
  const snd_pcm_uframes_t wrap = pcm->boundary != 0 ? pcm->boundary : io->buffer_size;
  return static_cast<snd_pcm_sframes_t>(position % wrap);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
  PelloxPcm* pcm = Of(io);
  if (!pcm->stream) return -EBADFD;
  auto* frames = static_cast<uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  const auto count = static_cast<uint32_t>(size);
  long moved = pcm->direction == audio_wire::Direction::Playback ? pcm->stream->write(frames, count)
                                                                 : pcm->stream->read(frames, count);
  // An xrun reaches ALSA through the pointer; here it only means the call moved nothing yet.
  if (moved == -EPIPE) {
    moved = pcm->direction == audio_wire::Direction::Playback ? pcm->stream->write(frames, count)
                                                               : pcm->stream->read(frames, count);
  }
  if (moved == -EAGAIN) return 0;
  if (moved < 0) {
    SNDERR("pellox: %s", pcm->stream->errorText().c_str());
    return moved;
  }
  pcm->moved += static_cast<uint64_t>(moved);
  return moved;
}

int Delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
  PelloxPcm* pcm = Of(io);
  *delay = pcm->stream ? static_cast<snd_pcm_sframes_t>(pcm->stream->delay()) : 0;
  return 0;
}

int Drain(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  if (!pcm->stream || pcm->direction != audio_wire::Direction::Playback) return 0;
  pcm->stream->setNonBlocking(false);
  const bool played = pcm->stream->drain();
  pcm->stream->setNonBlocking(true);
  return played ? 0 : -ENODEV;
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  PelloxPcm* pcm = Of(io);
  const int error = snd_pcm_sw_params_get_boundary(params, &pcm->boundary);
  return error < 0 ? error : snd_pcm_sw_params_get_avail_min(params, &pcm->availMin);
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned count, unsigned short* revents) {
  PelloxPcm* pcm = Of(io);
  *revents = 0;
  if (count != 1 || !pcm->stream) return 0;
  if (descriptors[0].revents & POLLIN) pcm->stream->acknowledgeWake();
  if (StreamEnded(*pcm->stream)) {
    *revents = POLLERR;
    return 0;
  }
  // Ready as ALSA means it: avail_min frames of room (playback) or of frames (capture).
  const uint32_t filled = RingFilled(*pcm);
  if (pcm->direction == audio_wire::Direction::Playback) {
    if (filled + pcm->availMin <= io->buffer_size) *revents = POLLOUT;
  } else if (filled >= pcm->availMin) {
    *revents = POLLIN;
  }
  return 0;
}

int Close(snd_pcm_ioplug_t* io) {
  PelloxPcm* pcm = Of(io);
  pcm->stream.reset();
  close(pcm->wake);
  delete pcm;
  return 0;
}

constexpr snd_pcm_ioplug_callback_t kCallbacks = {
    .start = Start,
    .stop = Stop,
    .pointer = Pointer,
    .transfer = Transfer,
    .close = Close,
    .hw_params = nullptr,
    .hw_free = nullptr,
    .sw_params = SwParams,
    .prepare = Prepare,
    .drain = Drain,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = PollRevents,
    .dump = nullptr,
    .delay = Delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

int SetConstraints(snd_pcm_ioplug_t* io, unsigned rate) {
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
  int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess);
  if (error == 0) error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, kFormats);
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels);
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate);
  // ALSA's buffer must fit the largest ring the engine makes, in frames of either width.
  if (error == 0) {
    error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2048,
                                            audio_wire::kMaxBufferFrames * kChannels * 2);
  }
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1u << 20);
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  return error;
}

// Opens a stream at the device's rate only to learn that rate, and to say at once, before any
// format is set, when no machine or no device is there.
int LearnDeviceRate(PelloxPcm* pcm, unsigned* rate) {
  AudioStreamOptions options;
  options.direction = pcm->direction;
  std::string error;
  const std::unique_ptr<AudioStream> probe = AudioStream::open(pcm->socketPath, options, &error);
  if (!probe) {
    SNDERR("pellox: %s", error.c_str());
    return -ENODEV;
  }
  *rate = probe->rate();
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(pellox) {
  (void)root;
  std::string runtime;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) continue;
    if (std::strcmp(id, "runtime") == 0) {
      const char* value = nullptr;
      if (snd_config_get_string(entry, &value) < 0) {
        SNDERR("pellox: `runtime` must be a folder name");
        return -EINVAL;
      }
      runtime = value;
      continue;
    }
    SNDERR("pellox: unknown field %s", id);
    return -EINVAL;
  }

  auto pcm = std::make_unique<PelloxPcm>();
  pcm->socketPath = AudioSocketPath(ResolveMachineFolders({}, runtime).runtime);
  pcm->direction = stream == SND_PCM_STREAM_CAPTURE ? audio_wire::Direction::Capture : audio_wire::Direction::Playback;
  unsigned rate = 0;
  if (const int error = LearnDeviceRate(pcm.get(), &rate); error < 0) return error;

  pcm->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pcm->wake < 0) return -errno;
  pcm->io.version = SND_PCM_IOPLUG_VERSION;
  pcm->io.name = "Pellox machine";
  pcm->io.callback = &kCallbacks;
  pcm->io.private_data = pcm.get();
  pcm->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  pcm->io.poll_fd = pcm->wake;
  // The engine's wake makes the descriptor readable, whichever the direction; PollRevents says
  // what it means.
  pcm->io.poll_events = POLLIN;
  int error = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
  if (error < 0) {
    close(pcm->wake);
    return error;
  }
  PelloxPcm* owned = pcm.release();
  error = SetConstraints(&owned->io, rate);
  if (error < 0) {
    snd_pcm_ioplug_delete(&owned->io);
    return error;
  }
  *pcmp = owned->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(pellox);
}
