/*
 * Emulates the audio device's behaviour behind its descriptors. The constructor reads a
 * DeviceModel from the descriptor set, picks each streaming endpoint's starting rate and makes one
 * FeatureUnit state per feature unit. Once per frame, isoIn renders the ADC source through the
 * capture unit and packs it into the active format, while isoOut unpacks host data, runs it
 * through the playback unit and plays it to the source and the sinks. Fault counters set by the
 * fail* members are spent one per matching packet by takeFault. Every member takes mutex_, so each
 * frame runs against one consistent set of source, sinks and settings.
 */
#include "machine/device/virtual_usb_audio_device.h"

#include <algorithm>


namespace {

// The rate an endpoint runs at before the host asks: 48 kHz where it can, else its first.
uint32_t startRate(const DeviceModel& model, UCHAR endpoint) {
  // Address 0 is not a streaming endpoint and gets rate 0.
  if (endpoint == 0) return 0;
  for (const StreamingFormat& f : model.streaming)
    if (f.endpoint == endpoint && f.supports(kDeviceStartRate)) return kDeviceStartRate;
  // Without 48 kHz the first listed rate wins: a format listing 44100 and 96000 starts at 44100;
  // with no rates listed, kDeviceStartRate is still returned.
  for (const StreamingFormat& f : model.streaming)
    if (f.endpoint == endpoint && !f.rates.empty()) return f.rates[0];
  return kDeviceStartRate;
}

// Wire subframes hold the top bytes of the left-justified sample, little-endian. The ADC and DAC
// are stereo: wire channel c carries ADC channel c mod 2, and the DAC hears wire channels 0 and 1
// (a mono format on both sides).
void packFrames(const int32_t* stereo, const StreamingFormat& f, uint8_t* out, size_t frames) {
  // Drops the low bytes of the left-justified sample: with 3-byte subframes the shift is 8, so
  // 0x12345600 becomes 0x123456 and goes out as 56 34 12.
  const unsigned shift = 32 - 8 * f.subframeBytes;
  for (size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < f.channels; ++c) {
      // c % kChannels repeats left and right across wider formats: in a 4-channel format, wire
      // channels 2 and 3 carry left and right again.
      const auto sample = static_cast<uint32_t>(stereo[i * kChannels + c % kChannels]) >> shift;
      for (unsigned b = 0; b < f.subframeBytes; ++b) *out++ = static_cast<uint8_t>(sample >> (8 * b));
    }
  }
}

void unpackFrames(const uint8_t* in, const StreamingFormat& f, int32_t* stereo, size_t frames) {
  const unsigned shift = 32 - 8 * f.subframeBytes;
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* frame = in + i * f.bytesPerFrame();
    for (unsigned c = 0; c < kChannels; ++c) {
      // c % f.channels makes a mono format feed both DAC channels from its single subframe; frames
      // are stepped by bytesPerFrame, not by the stereo layout.
      const uint8_t* subframe = frame + (c % f.channels) * f.subframeBytes;
      uint32_t sample = 0;
      for (unsigned b = 0; b < f.subframeBytes; ++b) sample |= uint32_t{subframe[b]} << (8 * b);
      // Shifting back up restores the left-justified sample, the inverse of packFrames.
      stereo[i * kChannels + c] = static_cast<int32_t>(sample << shift);
    }
  }
}

}  // namespace

VirtualUsbAudioDevice::VirtualUsbAudioDevice(const DescriptorSetOptions& descriptors)
    : VirtualUsbAudioDevice(buildDescriptorSet(descriptors)) {}

// descriptors_ is declared before model_, so it is moved in first and model_ reads the member, not
// the moved-from parameter. source_ starts as silence, so render always has a source.
VirtualUsbAudioDevice::VirtualUsbAudioDevice(DescriptorSet descriptors)
    : descriptors_(std::move(descriptors)),
      model_(readDeviceModel(descriptors_.configuration)),
      captureRate_(startRate(model_, model_.captureEndpoint)),
      playbackRate_(startRate(model_, model_.playbackEndpoint)),
      source_(std::make_shared<SilenceSource>()) {
  // units_ holds states in the set's unit order; unit() finds them by id.
  for (const FeatureUnitControls& unit : model_.featureUnits) units_.push_back({unit.id, FeatureUnit()});
}

const StreamingFormat* VirtualUsbAudioDevice::activeFormat(UCHAR endpoint) const {
  if (!configured_) return nullptr;
  for (const StreamingFormat& f : model_.streaming)
    if (f.endpoint == endpoint && alternates_[f.interfaceNumber] == f.alternateSetting) return &f;
  return nullptr;
}

uint32_t* VirtualUsbAudioDevice::rateOf(UCHAR endpoint) {
  // The 0 check stops address 0 from matching an endpoint the model left as 0.
  if (endpoint == 0) return nullptr;
  return endpoint == model_.captureEndpoint    ? &captureRate_
         : endpoint == model_.playbackEndpoint ? &playbackRate_
                                                : nullptr;
}

FeatureUnit* VirtualUsbAudioDevice::unit(UCHAR id) {
  for (Unit& u : units_)
    if (u.id == id) return &u.state;
  return nullptr;
}

const FeatureUnit* VirtualUsbAudioDevice::unit(UCHAR id) const {
  // Reuses the non-const lookup; it only reads.
  return const_cast<VirtualUsbAudioDevice*>(this)->unit(id);
}

void VirtualUsbAudioDevice::applyUnit(UCHAR id, int32_t* frames, size_t count) const {
  if (const FeatureUnit* u = unit(id)) u->apply(frames, count);
}

bool VirtualUsbAudioDevice::takeFault(unsigned& count) {
  // A count of 0 means no fault pending; each call spends one.
  if (count == 0) return false;
  --count;
  return true;
}

UsbTransferResult VirtualUsbAudioDevice::isoIn(UCHAR endpoint, void* buffer, uint32_t capacity) {
  std::lock_guard lock(mutex_);
  if (!plugged_) return {USBD_STATUS_DEVICE_GONE, 0};
  const StreamingFormat* format = activeFormat(endpoint);
  if (!format || !USB_ENDPOINT_DIRECTION_IN(endpoint) || endpoint != model_.captureEndpoint)
    return {USBD_STATUS_DEV_NOT_RESPONDING, 0};

  // The ADC runs on the device's clock whether or not the packet arrives intact.
  capturePacing_ += captureRate_;
  const size_t frames = std::min<size_t>(capturePacing_ / 1000, kMaxFramesPerPacket);
  capturePacing_ %= 1000;
  source_->render(captureFrames_.data(), frames, captureRate_);
  applyUnit(model_.captureUnit, captureFrames_.data(), frames);

  // The fault is taken only after rendering, so the source and pacing advance for a lost packet as
  // for a delivered one.
  if (takeFault(captureFault_.count)) return {captureFault_.status, 0};
  const size_t bytesPerFrame = format->bytesPerFrame();
  // sent is capped by wMaxPacketSize, fit by the caller's capacity; only whole frames are written.
  const size_t sent = std::min<size_t>(frames, format->maxPacketBytes / bytesPerFrame);
  const size_t fit = std::min<size_t>(sent, capacity / bytesPerFrame);
  packFrames(captureFrames_.data(), *format, static_cast<uint8_t*>(buffer), fit);
  const auto length = static_cast<uint32_t>(fit * bytesPerFrame);
  return {fit < sent ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS, length};
}

USBD_STATUS VirtualUsbAudioDevice::isoOut(UCHAR endpoint, const void* bytes, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!plugged_) return USBD_STATUS_DEVICE_GONE;
  const StreamingFormat* format = activeFormat(endpoint);
  if (!format || USB_ENDPOINT_DIRECTION_IN(endpoint) || endpoint != model_.playbackEndpoint) return USBD_STATUS_SUCCESS;

  // Oversized packets are counted but still played, cut to wMaxPacketSize.
  if (length > format->maxPacketBytes) ++oversizedPackets_;
  const size_t heard = std::min<uint32_t>(length, format->maxPacketBytes);
  const size_t frames = std::min<size_t>(heard / format->bytesPerFrame(), kMaxFramesPerPacket);
  // A failed packet still plays its frames as silence, so sinks keep their timeline.
  if (takeFault(playbackFault_.count)) {
    std::fill_n(playbackFrames_.data(), frames * kChannels, 0);
    playDac(frames);
    return playbackFault_.status;
  }
  unpackFrames(static_cast<const uint8_t*>(bytes), *format, playbackFrames_.data(), frames);
  applyUnit(model_.playbackUnit, playbackFrames_.data(), frames);
  playDac(frames);
  return USBD_STATUS_SUCCESS;
}

void VirtualUsbAudioDevice::isoOutMissed(UCHAR endpoint) {
  std::lock_guard lock(mutex_);
  if (!plugged_ || !activeFormat(endpoint) || endpoint != model_.playbackEndpoint) return;
  // A separate accumulator from capture, with the same 44/45 pattern at 44.1 kHz.
  missedPlaybackPacing_ += playbackRate_;
  const size_t frames = std::min<size_t>(missedPlaybackPacing_ / 1000, kMaxFramesPerPacket);
  missedPlaybackPacing_ %= 1000;
  std::fill_n(playbackFrames_.data(), frames * kChannels, 0);
  playDac(frames);
}

void VirtualUsbAudioDevice::playDac(size_t frames) {
  // Runs under mutex_: the source hears the DAC first, then each sink gets the same frames at the
  // playback rate.
  source_->hearDac(playbackFrames_.data(), frames);
  for (const auto& sink : sinks_) sink->consume(playbackFrames_.data(), frames, playbackRate_);
}

void VirtualUsbAudioDevice::setSource(std::shared_ptr<AdcSource> source) {
  // The silence source is made before taking the lock; after the swap, the old source sits in
  // `source` and is released when it leaves scope after unlock.
  if (!source) source = std::make_shared<SilenceSource>();
  std::unique_lock lock(mutex_);
  source_.swap(source);
  lock.unlock();
}

void VirtualUsbAudioDevice::addSink(std::shared_ptr<DacSink> sink) {
  // A null sink is ignored.
  if (!sink) return;
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void VirtualUsbAudioDevice::removeSink(const DacSink* sink) {
  // Declared before the lock, so it is destroyed after the lock is released and the removed sink
  // is freed outside mutex_; an unknown pointer changes nothing.
  std::shared_ptr<DacSink> removed;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
  if (it == sinks_.end()) return;
  removed = std::move(*it);
  sinks_.erase(it);
}

bool VirtualUsbAudioDevice::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

UCHAR VirtualUsbAudioDevice::alternateSetting(UCHAR interfaceNumber) const {
  std::lock_guard lock(mutex_);
  // A UCHAR always indexes within the 256 entries.
  return alternates_[interfaceNumber];
}

uint32_t VirtualUsbAudioDevice::sampleRate(UCHAR endpoint) const {
  std::lock_guard lock(mutex_);
  const uint32_t* rate = const_cast<VirtualUsbAudioDevice*>(this)->rateOf(endpoint);
  return rate ? *rate : 0;
}

uint64_t VirtualUsbAudioDevice::oversizedPackets() const {
  std::lock_guard lock(mutex_);
  return oversizedPackets_;
}

int16_t VirtualUsbAudioDevice::volume(UCHAR id, unsigned channel) const {
  std::lock_guard lock(mutex_);
  const FeatureUnit* u = unit(id);
  // An unknown unit or a channel outside 1..kChannels reads as 0.
  return u && channel >= 1 && channel <= kChannels ? u->volume(channel) : 0;
}

bool VirtualUsbAudioDevice::mute(UCHAR id) const {
  std::lock_guard lock(mutex_);
  const FeatureUnit* u = unit(id);
  return u && u->mute();
}

std::vector<ControlTransferRecord> VirtualUsbAudioDevice::controlLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void VirtualUsbAudioDevice::clearControlLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void VirtualUsbAudioDevice::failDescriptorReads(unsigned count) {
  std::lock_guard lock(mutex_);
  failDescriptorReads_ += count;
}

void VirtualUsbAudioDevice::shortenDescriptorReads(unsigned count, uint16_t missingBytes) {
  std::lock_guard lock(mutex_);
  shortDescriptorReads_ += count;
  // Counts add, but the byte count is replaced by the latest call.
  missingDescriptorBytes_ = missingBytes;
}

void VirtualUsbAudioDevice::failClassRequests(unsigned count) {
  std::lock_guard lock(mutex_);
  failClassRequests_ += count;
}

void VirtualUsbAudioDevice::failSetInterface(unsigned count) {
  std::lock_guard lock(mutex_);
  failSetInterface_ += count;
}

void VirtualUsbAudioDevice::failIsoPackets(UCHAR endpoint, unsigned count, USBD_STATUS status) {
  std::lock_guard lock(mutex_);
  // Endpoints other than capture and playback are ignored; counts add while the status is replaced
  // by the latest call.
  if (endpoint == 0 || (endpoint != model_.captureEndpoint && endpoint != model_.playbackEndpoint)) return;
  IsoFault& fault = endpoint == model_.captureEndpoint ? captureFault_ : playbackFault_;
  fault.count += count;
  fault.status = status;
}

void VirtualUsbAudioDevice::unplug() {
  std::lock_guard lock(mutex_);
  // isoIn, isoOut and isoOutMissed check plugged_ before anything else.
  plugged_ = false;
}

bool VirtualUsbAudioDevice::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}
