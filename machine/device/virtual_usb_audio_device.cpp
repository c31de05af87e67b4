#include "machine/device/virtual_usb_audio_device.h"

#include <algorithm>

#include "formats/sample_conversion.h"

VirtualUsbAudioDevice::VirtualUsbAudioDevice(const DescriptorSetOptions& descriptors)
    : descriptors_(buildDescriptorSet(descriptors)),
      hasExtraInterface_(descriptors.extraInterfaceEndpoints != 0),
      source_(std::make_shared<SilenceSource>()) {}

bool VirtualUsbAudioDevice::hasAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) const {
  if (interfaceNumber > kPlaybackInterface && !(interfaceNumber == kExtraInterface && hasExtraInterface_)) return false;
  return alternateSetting == 0 || findStreamingAlternate(interfaceNumber, alternateSetting) != nullptr;
}

const StreamingAlternate* VirtualUsbAudioDevice::activeAlternate(UCHAR endpoint) const {
  if (!configured_) return nullptr;
  const UCHAR interfaceNumber = endpoint == kCaptureEndpoint    ? kCaptureInterface
                                : endpoint == kPlaybackEndpoint ? kPlaybackInterface
                                                                : 0;
  const StreamingAlternate* alternate = findStreamingAlternate(interfaceNumber, alternates_[interfaceNumber]);
  return alternate && alternate->endpoint == endpoint ? alternate : nullptr;
}

FeatureUnit* VirtualUsbAudioDevice::unit(UCHAR id) {
  return id == kInputUnit ? &inputUnit_ : id == kOutputUnit ? &outputUnit_ : nullptr;
}

const FeatureUnit* VirtualUsbAudioDevice::unit(UCHAR id) const {
  return const_cast<VirtualUsbAudioDevice*>(this)->unit(id);
}

bool VirtualUsbAudioDevice::takeFault(unsigned& count) {
  if (count == 0) return false;
  --count;
  return true;
}

UsbTransferResult VirtualUsbAudioDevice::isoIn(UCHAR endpoint, void* buffer, uint32_t capacity) {
  std::lock_guard lock(mutex_);
  if (!plugged_) return {USBD_STATUS_DEVICE_GONE, 0};
  const StreamingAlternate* alternate = activeAlternate(endpoint);
  if (!alternate || !USB_ENDPOINT_DIRECTION_IN(endpoint)) return {USBD_STATUS_DEV_NOT_RESPONDING, 0};

  // The ADC runs on the device's clock whether or not the packet arrives intact.
  capturePacing_ += captureRate_;
  const size_t frames = std::min<size_t>(capturePacing_ / 1000, kMaxFramesPerPacket);
  capturePacing_ %= 1000;
  source_->render(captureFrames_.data(), frames, captureRate_);
  inputUnit_.apply(captureFrames_.data(), frames);

  if (takeFault(captureFault_.count)) return {captureFault_.status, 0};
  const size_t bytesPerFrame = alternate->bytesPerFrame();
  const size_t sent = std::min<size_t>(frames, alternate->maxPacketBytes / bytesPerFrame);
  const size_t fit = std::min<size_t>(sent, capacity / bytesPerFrame);
  PackS32ToSubframes(captureFrames_.data(), alternate->subframeBytes, static_cast<uint8_t*>(buffer), fit);
  const auto length = static_cast<uint32_t>(fit * bytesPerFrame);
  return {fit < sent ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS, length};
}

USBD_STATUS VirtualUsbAudioDevice::isoOut(UCHAR endpoint, const void* bytes, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!plugged_) return USBD_STATUS_DEVICE_GONE;
  const StreamingAlternate* alternate = activeAlternate(endpoint);
  if (!alternate || USB_ENDPOINT_DIRECTION_IN(endpoint)) return USBD_STATUS_SUCCESS;

  const size_t heard = std::min<uint32_t>(length, alternate->maxPacketBytes);
  const size_t frames = std::min<size_t>(heard / alternate->bytesPerFrame(), kMaxFramesPerPacket);
  if (takeFault(playbackFault_.count)) {
    std::fill_n(playbackFrames_.data(), frames * kChannels, 0);
    playDac(frames);
    return playbackFault_.status;
  }
  UnpackSubframesToS32(static_cast<const uint8_t*>(bytes), alternate->subframeBytes, playbackFrames_.data(), frames);
  outputUnit_.apply(playbackFrames_.data(), frames);
  playDac(frames);
  return USBD_STATUS_SUCCESS;
}

void VirtualUsbAudioDevice::isoOutMissed(UCHAR endpoint) {
  std::lock_guard lock(mutex_);
  const StreamingAlternate* alternate = activeAlternate(endpoint);
  if (!plugged_ || !alternate || USB_ENDPOINT_DIRECTION_IN(endpoint)) return;
  missedPlaybackPacing_ += playbackRate_;
  const size_t frames = std::min<size_t>(missedPlaybackPacing_ / 1000, kMaxFramesPerPacket);
  missedPlaybackPacing_ %= 1000;
  std::fill_n(playbackFrames_.data(), frames * kChannels, 0);
  playDac(frames);
}

void VirtualUsbAudioDevice::playDac(size_t frames) {
  source_->hearDac(playbackFrames_.data(), frames);
  for (const auto& sink : sinks_) sink->consume(playbackFrames_.data(), frames, playbackRate_);
}

void VirtualUsbAudioDevice::setSource(std::shared_ptr<AdcSource> source) {
  if (!source) source = std::make_shared<SilenceSource>();
  std::unique_lock lock(mutex_);
  source_.swap(source);
  lock.unlock();
}

void VirtualUsbAudioDevice::addSink(std::shared_ptr<DacSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void VirtualUsbAudioDevice::removeSink(const DacSink* sink) {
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
  return interfaceNumber < kInterfaces ? alternates_[interfaceNumber] : 0;
}

uint32_t VirtualUsbAudioDevice::sampleRate(UCHAR endpoint) const {
  std::lock_guard lock(mutex_);
  return endpoint == kCaptureEndpoint ? captureRate_ : endpoint == kPlaybackEndpoint ? playbackRate_ : 0;
}

int16_t VirtualUsbAudioDevice::volume(UCHAR id, unsigned channel) const {
  std::lock_guard lock(mutex_);
  const FeatureUnit* u = unit(id);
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
  IsoFault& fault = endpoint == kCaptureEndpoint ? captureFault_ : playbackFault_;
  if (endpoint != kCaptureEndpoint && endpoint != kPlaybackEndpoint) return;
  fault.count += count;
  fault.status = status;
}

void VirtualUsbAudioDevice::unplug() {
  std::lock_guard lock(mutex_);
  plugged_ = false;
}

bool VirtualUsbAudioDevice::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}
