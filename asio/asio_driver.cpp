/*
 * Implements the driver object a host drives through its IASIO slots. init opens the device list
 * under the process-wide device lock, maps the shared status block, and records the buffer size,
 * rate and channel count (two per device in each direction) in the object and in the process
 * state. createBuffers then sets the device buffer size if needed and maps one shared region with
 * a ring slot per requested channel. For each channel it allocates a two-half host buffer and
 * registers the channel's ring with the device. start launches the buffer thread, which turns the
 * channels on and calls the host back, while stop, disposeBuffers and the destructor undo these
 * steps in reverse order. Every device call is made under the device lock, after a select of the
 * device it addresses.
 */
#include "asio/asio_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/buffer_thread.h"
#include "asio/channel_ring.h"
#include "asio/control_panel.h"
#include "asio/device_listener.h"
#include "asio/pipe_server.h"
#include "asio/process_state.h"
#include "formats/interface_ids.h"
#include "platform/win32/debug_output.h"

namespace {

// Bounds that getBufferSize reports; the preferred size falls back to 256 when the device's own
// size is not a power of two inside them.
constexpr int32_t kMinBufferSize = 32;
constexpr int32_t kMaxBufferSize = 1024;
constexpr int32_t kDefaultPreferredSize = 256;
constexpr char kClockName[] = "TALVOR Pellox USB Clock";
constexpr char kChannelPrefix[] = "TALVOR Pellox USB";

// Texts appended to errorText_ on failure, for the host to read through getErrorMessage.
constexpr char kNoDevice[] = "ASIO Open Fails: Could not open HW driver:";
constexpr char kDeviceBusy[] = "ASIO Open Fails: Could not open HW driver:  ARun";
constexpr char kCreateBuffersFailed[] = "ASIO Open Fails: createBuffers fail...";
constexpr char kSizeNotAllowed[] = "ASIO Open Fails: createBuffers fail... bufferSize not allowed";
constexpr char kSetSysLatencyFailed[] = "ASIO Open Fails: createBuffers fail... SetSysLatency";

// value & (value - 1) clears the lowest set bit, so only one bit may be set: 256 & 255 is 0 and
// passes, 384 & 383 is 256 and fails; zero and negatives fail on the first test.
bool powerOfTwo(int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

bool supportedRate(double rate) {
  // Exact comparison: 44100.0 matches, 44100.5 does not.
  for (double supported : kSupportedRates) {
    if (rate == supported) return true;
  }
  return false;
}

// The device list's buffer size on device 0.
uint32_t deviceBufferSize() {
  // Yields 0 when no list is open; getBufferSize then finds it unusable, and createBuffers sees it
  // differ from any power-of-two size.
  AsioProcessState& process = asioProcess();
  std::lock_guard lock(process.deviceLock);
  if (process.deviceList == nullptr) return 0;
  process.deviceList->select(0);
  return process.deviceList->getBufferSize();
}

// Used by init, once the list is stored, and by getLatencies, which multiplies the count by the
// samples per millisecond.
uint32_t readPlaybackTransfers() {
  AsioProcessState& process = asioProcess();
  std::lock_guard lock(process.deviceLock);
  process.deviceList->select(0);
  return process.deviceList->readPlaybackTransfers();
}

// Into a 32-byte name field: at most 31 characters and the terminator.
void copyName(char* destination, const char* text) {
  // A 40-character text copies 31 characters and puts the terminator at index 31.
  const size_t length = std::min<size_t>(std::strlen(text), 31);
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

}  // namespace

// Publishing the object as driverObject is what lets the buffer thread's driver() lookup reach it.
AsioDirectSound::AsioDirectSound(IUnknown* outer) : CUnknown("AsioDirectSound", outer) {
  bufferSize = asioProcess().globalBufferSize.load();
  char banner[96];
  std::snprintf(banner, sizeof banner, "Build: 64 Bit TALVOR %s %s \n", __DATE__, __TIME__);
  OutputDebugStringA(banner);
  asioProcess().driverObject.store(this);
}

// Order matters: the channels go off and the thread ends before the buffers it reads are freed,
// and the device closes last because releaseBuffers needs the list to withdraw the rings.
AsioDirectSound::~AsioDirectSound() {
  AsioProcessState& process = asioProcess();
  if (StatusBlock* status = process.statusBlock.load(); status != nullptr) {
    std::atomic_ref<int32_t>(status->clientPrimeCount).store(0, std::memory_order_relaxed);
  }
  destroyDeviceListener();
  if (initialised) {
    started = false;
    switchChannels(0);
    stopBufferThread();
  }
  if (buffersCreated) {
    releaseBuffers();
    buffersCreated = false;
  }
  callbacks = nullptr;
  closeDevice();
  initialised = false;
  process.driverObject.store(nullptr);
}

// Returns null when allocation fails; result is S_OK either way.
CUnknown* AsioDirectSound::createInstance(IUnknown* outer, HRESULT* result) {
  *result = S_OK;
  return new (std::nothrow) AsioDirectSound(outer);
}

// Only the driver's class id yields the IASIO side, with a reference added; every other id goes to
// CUnknown.
HRESULT AsioDirectSound::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object != nullptr && iid == CLSID_PELLOX_ASIO) {
    *object = static_cast<IASIO*>(this);
    AddRef();
    return S_OK;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

ASIOBool AsioDirectSound::init(void*) {
  if (initialised) return ASIOTrue;  // a second init would lose the open handles of the first
  AsioProcessState& process = asioProcess();
  const char* failure = nullptr;
  {
    std::lock_guard lock(process.deviceLock);
    auto* list = new (std::nothrow) DeviceList;
    // ensureDiscovered returning 0 counts as no device; the list is freed and nothing is stored.
    if (list == nullptr || list->ensureDiscovered() == 0) {
      failure = kNoDevice;
      delete list;
    } else {
      list->select(0);
      // A nonzero answer means the device is busy; its handles are closed before the list is
      // freed.
      if (list->queryClientRunning() != 0) {
        failure = kDeviceBusy;
        list->closeAll();
        delete list;
      } else {
        process.deviceList = list;
        StatusBlock* status = nullptr;
        // Cleared first so that readers see null, not a stale block, while mapStatusBlock fills
        // status; it is published afterwards.
        process.statusBlock.store(nullptr);
        list->mapStatusBlock(true, &process.clientKey, &status);
        process.statusBlock.store(status);
      }
    }
  }
  // The failure is reported only after the lock is released.
  if (failure != nullptr) {
    initialised = false;
    errorText_.append(failure);
    return ASIOFalse;
  }

  createDeviceListener();
  if (!pipeServerRunning()) startPipeServer();
  initialised = true;
  // Device 0's buffer size becomes both the process-wide and the object's size; halfBytes counts 4
  // bytes per 32-bit sample, so 256 samples give 1024.
  process.globalBufferSize = static_cast<int32_t>(deviceBufferSize());
  process.playbackTransferSetting = readPlaybackTransfers();
  bufferSize = process.globalBufferSize;
  halfBytes = static_cast<uint32_t>(bufferSize) * 4;
  sampleRate = currentRate();
  // Two channels per device in each direction: three devices give 6 inputs and 6 outputs.
  numInputs = numOutputs = static_cast<int16_t>(2 * process.deviceList->count());
  return ASIOTrue;
}

// The status block is read without the device lock; without it, device 0's setting is read, and 0
// stands for no list or a failed read.
double AsioDirectSound::currentRate() {
  AsioProcessState& process = asioProcess();
  if (StatusBlock* status = process.statusBlock.load(); status != nullptr) {
    return std::atomic_ref<uint32_t>(status->currentRate).load(std::memory_order_relaxed);
  }
  std::lock_guard lock(process.deviceLock);
  uint32_t rate = 0;
  if (process.deviceList == nullptr) return 0;
  process.deviceList->select(0);
  return process.deviceList->readSampleRate(&rate) ? rate : 0;
}

void AsioDirectSound::getDriverName(char* name) {
  if (name != nullptr) copyName(name, kAsioDriverName);
}

// The host's buffer must hold ErrorText::kCapacity bytes, the bound snprintf uses.
void AsioDirectSound::getErrorMessage(char* text) {
  if (text != nullptr) std::snprintf(text, ErrorText::kCapacity, "%s", errorText_.text());
}

// Needs the callbacks stored by createBuffers, so start before createBuffers returns
// ASE_NotPresent.
ASIOError AsioDirectSound::start() {
  if (callbacks.load() == nullptr) return ASE_NotPresent;
  if (started) return ASE_OK;  // one buffer thread per stream
  started = false;
  samplePosition = 0;
  toggle = 0;
  wakeTime = {};
  if (!startBufferThread()) return ASE_HWMalfunction;
  halfBytes = static_cast<uint32_t>(bufferSize) * 4;
  const int32_t global = asioProcess().globalBufferSize;
  const double perMs = sampleRate / 1000.0;
  // maxSwitchesPerWake is the smallest n with n * global at least one millisecond of samples: at
  // 48000 Hz (48 per ms), 32 gives 2 and 256 gives 1.
  maxSwitchesPerWake = 1;
  while (global > 0 && maxSwitchesPerWake * global < perMs) ++maxSwitchesPerWake;
  toggle = 0;
  // started is set last.
  started = true;
  return ASE_OK;
}

// started is cleared first so the buffer thread's loop stops treating the stream as running; the
// channels go off before the thread is ended.
ASIOError AsioDirectSound::stop() {
  started = false;
  switchChannels(0);
  stopBufferThread();
  return ASE_OK;
}

// Builds one bit per active channel number (mod 64) before taking the lock; device d owns bits 2d
// and 2d+1. Outputs 0, 1 and 3 make mask 0b1011, so device 0 gets slice 3 and device 1 gets slice
// 2, only its second channel.
void AsioDirectSound::switchChannels(uint32_t start) {
  uint64_t inputMask = 0;
  uint64_t outputMask = 0;
  for (int32_t i = 0; i < activeInputs; ++i) inputMask |= uint64_t{1} << (inputChannels[i] & 63);
  for (int32_t i = 0; i < activeOutputs; ++i) outputMask |= uint64_t{1} << (outputChannels[i] & 63);
  AsioProcessState& process = asioProcess();
  std::lock_guard lock(process.deviceLock);
  if (process.deviceList == nullptr) return;
  for (int32_t device = 0; device < process.deviceList->count(); ++device) {
    const auto inputSlice = static_cast<uint32_t>((inputMask >> (2 * device)) & 3);
    const auto outputSlice = static_cast<uint32_t>((outputMask >> (2 * device)) & 3);
    if (inputSlice == 0 && outputSlice == 0) continue;
    process.deviceList->select(device);
    process.deviceList->startStopClientPairs(outputSlice, inputSlice, start);
  }
}

// Counts the devices again on every call and updates numInputs and numOutputs to match.
ASIOError AsioDirectSound::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
  if (!initialised) return ASE_NotPresent;
  AsioProcessState& process = asioProcess();
  {
    std::lock_guard lock(process.deviceLock);
    numInputs = numOutputs = static_cast<int16_t>(2 * process.deviceList->count());
  }
  if (numInputChannels != nullptr) *numInputChannels = numInputs;
  if (numOutputChannels != nullptr) *numOutputChannels = numOutputs;
  return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
  if (!initialised) return ASE_NotPresent;
  AsioProcessState& process = asioProcess();
  process.playbackTransferSetting = readPlaybackTransfers();
  sampleRate = currentRate();
  // Truncated: 44100 Hz gives 44 samples per millisecond.
  const auto perMs = static_cast<int32_t>(sampleRate / 1000.0);
  // What the round trip through a cable measures, split where it arises. In: the buffer's first
  // sample is a buffer old when the switch hands it over, and it came in a 1 ms packet. Out: a
  // half goes to the ring two switches after the host filled it, the mix takes it as the next
  // period begins, and the playback transfers queue a millisecond each before the device plays it.
  if (inputLatency != nullptr) *inputLatency = bufferSize + perMs;
  // At 48000 Hz with a buffer of 256: input 256 + 48 = 304, and with 4 playback transfers the
  // output is 512 + 192 = 704.
  if (outputLatency != nullptr) {
    *outputLatency = 2 * bufferSize + perMs * static_cast<int32_t>(process.playbackTransferSetting);
  }
  return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity) {
  if (!initialised) return ASE_NotPresent;
  // A device size of 192 (not a power of two) or 2048 (above the maximum) leaves the preferred
  // size at 256.
  const auto device = static_cast<int32_t>(deviceBufferSize());
  const bool usable = powerOfTwo(device) && device >= kMinBufferSize && device <= kMaxBufferSize;
  if (minSize != nullptr) *minSize = kMinBufferSize;
  if (maxSize != nullptr) *maxSize = kMaxBufferSize;
  if (preferredSize != nullptr) *preferredSize = usable ? device : kDefaultPreferredSize;
  // Under ASIO's rules, -1 means power-of-two sizes between min and max.
  if (granularity != nullptr) *granularity = -1;
  return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate rate) {
  if (!initialised) return ASE_NotPresent;
  return supportedRate(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* rate) {
  if (!initialised) return ASE_NotPresent;
  if (rate == nullptr) return ASE_InvalidParameter;
  *rate = sampleRate;
  return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate rate) {
  // Works without init; an unchanged rate returns before any device is touched.
  if (!supportedRate(rate)) return ASE_NoClock;
  if (rate == sampleRate) return ASE_OK;
  AsioProcessState& process = asioProcess();
  {
    std::lock_guard lock(process.deviceLock);
    if (process.deviceList != nullptr) {
      for (int32_t device = 0; device < process.deviceList->count(); ++device) {
        process.deviceList->select(device);
        // Each device gets both the old and the new rate.
        process.deviceList->setSampleRateFromClient(static_cast<uint32_t>(sampleRate), static_cast<uint32_t>(rate));
      }
    }
  }
  // The flag rides along with the next bufferSwitchTimeInfo call, and oneBufferSwitch clears it
  // after that call.
  asioTime.timeInfo.flags |= kSampleRateChanged;
  sampleRate = rate;
  asioTime.timeInfo.sampleRate = rate;
  if (ASIOCallbacks* host = callbacks.load(); host != nullptr && host->sampleRateDidChange != nullptr) {
    host->sampleRateDidChange(rate);
  }
  return ASE_OK;
}

// A single clock: its entry is written only if the host has room for one, but the count is set to
// 1 either way.
ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
  if (clocks == nullptr || numSources == nullptr) return ASE_InvalidParameter;
  // Only into room the host has.
  if (*numSources >= 1) {
    clocks[0] = ASIOClockSource{};
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    copyName(clocks[0].name, kClockName);
  }
  *numSources = 1;
  return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(int32_t reference) {
  // Only index 0 exists; choosing it marks the clock as changed for the next time-info switch.
  if (reference != 0) return ASE_NotPresent;
  asioTime.timeInfo.flags |= kClockSourceChanged;
  return ASE_OK;
}

// Splits the double count into 32-bit halves: 5,000,000,000 gives hi 1 and lo 705,032,704.
// oneBufferSwitch also calls this to fill asioTime.
ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
  if (position == nullptr || timeStamp == nullptr) return ASE_InvalidParameter;
  constexpr double kWord = 4294967296.0;
  const double samples = samplePosition;
  if (samples < kWord) {
    position->hi = 0;
    position->lo = static_cast<uint32_t>(samples);
  } else {
    const double high = static_cast<double>(static_cast<uint64_t>(samples / kWord));
    position->hi = static_cast<uint32_t>(high);
    position->lo = static_cast<uint32_t>(samples - high * kWord);
  }
  *timeStamp = wakeTime;
  return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
  if (!initialised) return ASE_NotPresent;
  if (info == nullptr) return ASE_InvalidParameter;
  const int32_t limit = info->isInput ? numInputs : numOutputs;
  if (info->channel < 0 || info->channel >= limit) return ASE_InvalidParameter;
  info->isActive = ASIOTrue;
  info->channelGroup = 0;
  // A 32-bit little-endian integer, matching the int32_t host buffers.
  info->type = ASIOSTInt32LSB;
  const int32_t c = info->channel;
  const char* direction = info->isInput ? "In" : "Out";
  char name[64];
  // Channels are named in pairs: channel 2 is "3/4:L" and channel 3 is "3/4:R"; copyName cuts the
  // name to 31 characters.
  if (c % 2 == 0) {
    std::snprintf(name, sizeof name, "%s %s %d/%d:L", direction, kChannelPrefix, c + 1, c + 2);
  } else {
    std::snprintf(name, sizeof name, "%s %s %d/%d:R", direction, kChannelPrefix, c, c + 1);
  }
  copyName(info->name, name);
  return ASE_OK;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t size,
                                         ASIOCallbacks* hostCallbacks) {
  // The size is checked before init, so a bad size fails even on an uninitialised driver.
  if (!powerOfTwo(size)) {
    errorText_.append(kSizeNotAllowed);
    return ASE_InvalidMode;
  }
  if (!initialised) {
    errorText_.append(kCreateBuffersFailed);
    return ASE_NotPresent;
  }
  if (buffersCreated) {
    // Rebuilding: the old stream and its buffers go first.
    if (started) stop();
    releaseBuffers();
  }
  // State is cleared before the arguments are checked, so a rejected call leaves no buffers
  // behind.
  buffersCreated = false;
  activeInputs = activeOutputs = 0;
  if (bufferInfos == nullptr || numChannels < 1 || numChannels > numInputs + numOutputs) return ASE_InvalidParameter;

  AsioProcessState& process = asioProcess();
  // The device is resized only when its size differs; a refusal returns ASE_NoMemory, and a
  // success reads the rate again.
  if (static_cast<uint32_t>(size) != deviceBufferSize()) {
    std::lock_guard lock(process.deviceLock);
    process.deviceList->select(0);
    if (!process.deviceList->setBufferSize(static_cast<uint32_t>(size), 0)) {
      errorText_.append(kSetSysLatencyFailed);
      return ASE_NoMemory;
    }
    sampleRate = currentRate();
  }
  // The device now runs at this size, whoever set it (the panel may have): the wake check
  // compares the status block against it.
  process.globalBufferSize = size;
  bufferSize = size;
  // Unused channel slots hold -1.
  for (int32_t i = 0; i < kMaxActiveChannels; ++i) inputChannels[i] = outputChannels[i] = -1;

  // One ring slot per requested channel per device: 4 channels on 2 devices map 8 slots.
  const uint32_t bytes =
      static_cast<uint32_t>(numChannels) * kChannelRingSlotBytes * static_cast<uint32_t>(process.deviceList->count());
  {
    std::lock_guard lock(process.deviceLock);
    process.deviceList->select(0);
    // An existing mapping is released (size 0) before a new one is made.
    if (sharedBase != nullptr) {
      process.deviceList->mapSharedBuffer(&sharedBase, 0, process.clientKey);
      sharedBase = nullptr;
    }
    if (!process.deviceList->mapSharedBuffer(&sharedBase, bytes, process.clientKey) || sharedBase == nullptr) {
      sharedBase = nullptr;
      return ASE_NoMemory;
    }
  }
  // Only the first numChannels slots, the ones that hold rings, are zeroed.
  std::memset(sharedBase, 0, static_cast<size_t>(numChannels) * kChannelRingSlotBytes);

  ASIOError failure = ASE_OK;
  // Stops at the first failure. Each channel takes the next active slot; its buffer holds 2 * size
  // zeroed samples, half 0 at buffer and half 1 at buffer + size, and its ring sits at slot k of
  // the shared region.
  for (int32_t k = 0; k < numChannels && failure == ASE_OK; ++k) {
    ASIOBufferInfo& info = bufferInfos[k];
    const bool input = info.isInput != 0;
    const int32_t limit = input ? numInputs : numOutputs;
    int32_t& active = input ? activeInputs : activeOutputs;
    // The active >= limit test stops more channels in one direction than that direction has.
    if (info.channelNum < 0 || info.channelNum >= limit || active >= limit) {
      failure = ASE_InvalidParameter;
      break;
    }
    (input ? inputChannels : outputChannels)[active] = info.channelNum;
    auto* buffer = new (std::nothrow) int32_t[2 * static_cast<size_t>(size)]();
    if (buffer == nullptr) {
      failure = ASE_NoMemory;
      break;
    }
    (input ? inputBuffers : outputBuffers)[active] = buffer;
    info.buffers[0] = buffer;
    info.buffers[1] = buffer + size;
    auto* ring = reinterpret_cast<RingHeader*>(static_cast<uint8_t*>(sharedBase) + size_t{kChannelRingSlotBytes} * k);
    (input ? inputRings : outputRings)[active] = ring;
    // A ring is registered only when ringInit returns 0; direction 1 is input and 0 is output.
    if (ringInit(ring, kChannelRingCapacity) == 0) {
      std::lock_guard lock(process.deviceLock);
      process.deviceList->select(0);
      process.deviceList->setClientChannelBuffer(input ? 1 : 0, static_cast<uint32_t>(info.channelNum), ring,
                                                 process.clientKey, 1);
    }
    ++active;
  }
  // Whatever was built before the failure is released, and no callbacks are kept.
  if (failure != ASE_OK) {
    releaseBuffers();
    callbacks = nullptr;
    return failure;
  }

  callbacks = hostCallbacks;
  std::memset(&asioTime, 0, 96);
  asioTime.timeInfo.sampleRate = sampleRate;
  asioTime.timeCode.speed = 1.0;
  // Time-info mode holds only if the host answers 1 to kAsioSupportsTimeInfo; oneBufferSwitch then
  // calls bufferSwitchTimeInfo rather than bufferSwitch.
  timeInfoMode = hostCallbacks != nullptr && hostCallbacks->asioMessage != nullptr &&
                 hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
  if (timeInfoMode) {
    asioTime.timeInfo.speed = 1.0;
    asioTime.timeInfo.systemTime = {};
    asioTime.timeInfo.samplePosition = {};
    asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    asioTime.timeCode.timeCodeSamples = {};
  }
  // Set last, once the callbacks and asioTime are ready.
  buffersCreated = true;
  return ASE_OK;
}

// The callbacks are cleared on every path, including both rejections.
ASIOError AsioDirectSound::disposeBuffers() {
  if (!initialised) {
    callbacks = nullptr;
    return ASE_NotPresent;
  }
  if (!buffersCreated) {
    callbacks = nullptr;
    return ASE_InvalidMode;
  }
  if (started) stop();
  releaseBuffers();
  buffersCreated = false;
  callbacks = nullptr;
  return ASE_OK;
}

void AsioDirectSound::releaseBuffers() {
  // A stop on another thread (the pipe server's) may still be waiting for the buffer thread,
  // which reads these buffers: this waits for that stop to finish.
  stopBufferThread();
  AsioProcessState& process = asioProcess();
  std::lock_guard lock(process.deviceLock);
  DeviceList* list = process.deviceList;
  // Device 0 is selected once; each ring is withdrawn by registering null for its channel.
  if (list != nullptr) list->select(0);
  for (int32_t i = 0; i < activeInputs; ++i) {
    delete[] inputBuffers[i];
    inputBuffers[i] = nullptr;
    if (list != nullptr) list->setClientChannelBuffer(1, static_cast<uint32_t>(inputChannels[i]), nullptr, process.clientKey, 1);
    inputRings[i] = nullptr;
  }
  for (int32_t i = 0; i < activeOutputs; ++i) {
    delete[] outputBuffers[i];
    outputBuffers[i] = nullptr;
    if (list != nullptr) list->setClientChannelBuffer(0, static_cast<uint32_t>(outputChannels[i]), nullptr, process.clientKey, 1);
    outputRings[i] = nullptr;
  }
  activeInputs = activeOutputs = 0;
  // Size 0 releases the shared mapping, the same call createBuffers uses.
  if (sharedBase != nullptr && list != nullptr) list->mapSharedBuffer(&sharedBase, 0, process.clientKey);
  sharedBase = nullptr;
}

// The status pointer leaves the process state before it is unmapped, so readers such as
// currentRate find null; the list is then closed and freed.
void AsioDirectSound::closeDevice() {
  AsioProcessState& process = asioProcess();
  std::lock_guard lock(process.deviceLock);
  if (process.deviceList == nullptr) return;
  StatusBlock* status = process.statusBlock.exchange(nullptr);
  process.deviceList->select(0);
  process.deviceList->mapStatusBlock(false, &process.clientKey, &status);
  process.deviceList->closeAll();
  delete process.deviceList;
  process.deviceList = nullptr;
}

ASIOError AsioDirectSound::controlPanel() { return openControlPanel(); }

ASIOError AsioDirectSound::future(int32_t, void*) { return ASE_NotPresent; }

ASIOError AsioDirectSound::outputReady() { return ASE_NotPresent; }
