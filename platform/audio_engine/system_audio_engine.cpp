/*
 * Runs the audio engine's service: one thread polls a seqpacket listener, a wake eventfd and the
 * client connections. Each client sends one open request and gets one answer, which carries the
 * stream's memfd and wake eventfd when the stream opens. mutex_ guards the shared state and is
 * taken by the thread after each poll, by device broadcasts and by status. followWaveFilter finds
 * the wave filter and reattaches waiting streams; dropWaveFilter stops both pin mixers and
 * detaches every stream to wait for a device.
 */
#include "platform/audio_engine/system_audio_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/ipc/seqpacket.h"
#include "platform/kernel/device_interface.h"
#include "platform/portcls/ks_client.h"
#include "platform/portcls/portcls.h"

using audio_wire::Direction;
using audio_wire::OpenStatus;
using audio_wire::StreamState;

namespace {

// Names the client by its process's comm entry, or "pid N" when that cannot be read or is empty.
std::string ProgramOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "pid " + std::to_string(pid) : name;
}

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

const char* DirectionName(Direction direction) { return direction == Direction::Playback ? "playback" : "capture"; }

// The message is cut to fit the answer's fixed field. Descriptors and sizes go only with a stream,
// so a refusal carries none.
void SendAnswer(int socket, OpenStatus status, const std::string& message, const EngineStream* stream) {
  audio_wire::OpenAnswer answer{};
  answer.status = status;
  std::snprintf(answer.message, sizeof answer.message, "%s", message.c_str());
  int descriptors[2];
  size_t count = 0;
  if (stream != nullptr) {
    answer.rate = stream->format().rate;
    answer.periodFrames = stream->periodFrames();
    answer.bufferFrames = stream->bufferFrames();
    answer.blockBytes = stream->memory().bytes();
    descriptors[0] = stream->memory().memoryDescriptor();
    descriptors[1] = stream->memory().wakeDescriptor();
    count = 2;
  }
  const iovec part{&answer, sizeof answer};
  // Never waits: a client that does not read its answer only loses it.
  (void)sendPacket(socket, &part, 1, descriptors, count, MSG_DONTWAIT);
}

// bufferFrames must be a power of two within the wire limits: 1024 & 1023 is 0 and passes, while
// 1000 & 999 is 992 and fails. Only stereo Int16 or Int32 is accepted.
bool ValidRequest(const audio_wire::OpenRequest& request) {
  const uint32_t frames = request.bufferFrames;
  return request.version == audio_wire::kVersion &&
         (request.direction == Direction::Playback || request.direction == Direction::Capture) &&
         (request.format == audio_wire::SampleFormat::Int16 || request.format == audio_wire::SampleFormat::Int32) &&
         request.channels == 2 && frames >= audio_wire::kMinBufferFrames && frames <= audio_wire::kMaxBufferFrames &&
         (frames & (frames - 1)) == 0;
}

}  // namespace

std::unique_ptr<SystemAudioEngine> SystemAudioEngine::start(const std::string& socketPath, std::string* error) {
  PAGED_CODE();
  // A socket file left in place would make listening fail, so it is unlinked first.
  unlink(socketPath.c_str());
  const int listener = listenSeqPacket(socketPath);
  if (listener < 0) {
    *error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
    return nullptr;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(listener);
    *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<SystemAudioEngine> engine(new SystemAudioEngine(socketPath, listener, wake));
  SystemAudioEngine* self = engine.get();
  // The subscription comes before the first filter search and the thread comes after it. A filter
  // that arrives in between writes the eventfd, and the thread's first poll sees that write.
  engine->subscription_ = KiSubscribeDeviceBroadcasts([self](const DeviceBroadcast& b) { self->onBroadcast(b); });
  {
    std::lock_guard guard(engine->mutex_);
    engine->followWaveFilter();
  }
  engine->thread_ = std::thread([self] { self->run(); });
  return engine;
}

SystemAudioEngine::SystemAudioEngine(std::string socketPath, int listener, int wake)
    : socketPath_(std::move(socketPath)), listener_(listener), wake_(wake) {}

// Unsubscribing first stops broadcasts from reaching the engine, and the thread is joined before
// the lock is taken for teardown. Connections close before the filter is dropped, so each stream
// detaches as Closed rather than WaitingForDevice.
SystemAudioEngine::~SystemAudioEngine() {
  KiUnsubscribeDeviceBroadcasts(subscription_);
  stopping_.store(true);
  wakeThread();
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(mutex_);
  while (!connections_.empty()) closeConnection(connections_.begin());
  dropWaveFilter();
  close(listener_);
  close(wake_);
  unlink(socketPath_.c_str());
}

void SystemAudioEngine::wakeThread() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void SystemAudioEngine::onBroadcast(const DeviceBroadcast& broadcast) {
  if (broadcast.interfaceClass != KSCATEGORY_RENDER) return;
  // Only removal of the current filter is handled here, under the lock; an arrival is left to the
  // thread, which searches in followWaveFilter.
  if (broadcast.kind == DeviceBroadcastKind::InterfaceRemoval) {
    std::lock_guard guard(mutex_);
    if (broadcast.symbolicLink == filterLink_) dropWaveFilter();
  }
  // Another wave filter may be there now, or this one may have come: the engine's thread looks.
  wakeThread();
}

// Called with mutex_ held. Takes the first render interface whose filter opens and whose ranges
// can be read, then reattaches every stream that is not on a pin; a stream whose rate differs from
// the device's ends as FormatGone.
void SystemAudioEngine::followWaveFilter() {
  if (filter_ == nullptr) {
    for (const std::string& link : KiListDeviceInterfaces(KSCATEGORY_RENDER)) {
      PFILE_OBJECT filter = nullptr;
      if (!NT_SUCCESS(KsOpenFilter(link, &filter))) continue;
      WaveFilterRanges ranges;
      if (!NT_SUCCESS(ReadWaveFilterRanges(filter, &ranges))) {
        KsCloseFile(filter);
        continue;
      }
      filter_ = filter;
      filterLink_ = link;
      ranges_ = ranges;
      break;
    }
  }
  if (filter_ == nullptr) return;
  for (Connection& connection : connections_) {
    EngineStream* stream = connection.stream.get();
    if (stream == nullptr || stream->attached()) continue;
    if (stream->format().rate != ranges_.rate) {
      stream->detach(StreamState::FormatGone);
    } else if (!NT_SUCCESS(attachStream(*stream))) {
      // The filter took a format it had taken before; the stream cannot go on.
      stream->detach(StreamState::FormatGone);
    }
  }
}

NTSTATUS SystemAudioEngine::attachStream(EngineStream& stream) {
  // The pin takes the device's widest samples; each stream converts to and from its own.
  const audio_wire::Direction direction = stream.format().direction;
  // A device that takes 24 or more bits in this direction gets an Int32 pin, otherwise Int16:
  // maxBits 24 gives Int32, and 16 gives Int16.
  const auto pinSamples = ranges_.maxBits[static_cast<int>(direction)] >= 24 ? audio_wire::SampleFormat::Int32
                                                                             : audio_wire::SampleFormat::Int16;
  const StreamFormat pinFormat{direction, ranges_.rate, 2, pinSamples};
  return stream.attach(mixers_[static_cast<int>(direction)], filter_, pinFormat);
}

void SystemAudioEngine::dropWaveFilter() {
  // Each pin stops with all its streams on it, so every stream's frames in it count as played.
  for (PinMixer& mixer : mixers_) mixer.stop();
  // The streams are then marked WaitingForDevice, and followWaveFilter attaches them again when a
  // filter at the same rate comes.
  for (Connection& connection : connections_) {
    if (connection.stream != nullptr && connection.stream->attached()) {
      connection.stream->detach(StreamState::WaitingForDevice);
    }
  }
  if (filter_ != nullptr) KsCloseFile(filter_);
  filter_ = nullptr;
  filterLink_.clear();
  ranges_ = WaveFilterRanges{};
}

void SystemAudioEngine::run() {
  std::vector<pollfd> waiting;
  for (;;) {
    // The poll set is rebuilt each round under the lock, and the lock is released for the wait.
    // Slot 0 is the wake eventfd, slot 1 the listener, then each connection in list order.
    waiting.assign({{wake_, POLLIN, 0}, {listener_, POLLIN, 0}});
    auto deadline = std::chrono::steady_clock::time_point::max();
    {
      std::lock_guard guard(mutex_);
      for (const Connection& connection : connections_) {
        waiting.push_back({connection.socket, POLLIN, 0});
        // Only connections still waiting for their request have a deadline, and the poll timeout
        // is the nearest one.
        if (connection.stream == nullptr) deadline = std::min(deadline, connection.requestDeadline);
      }
    }
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up so the wait never ends before the deadline: 2.3 ms left gives 3, and a deadline
      // already passed gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;
    if (stopping_.load()) return;
    std::lock_guard guard(mutex_);
    // Reading the eventfd resets its counter, so several wakes since the last round cost one
    // search.
    if (waiting[0].revents != 0) {
      uint64_t count;
      (void)!read(wake_, &count, sizeof count);
      followWaveFilter();
    }
    if (waiting[1].revents != 0) acceptClient();
    // Connections were only added since the poll set was made, and in the same order.
    auto connection = connections_.begin();
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 2; i < waiting.size() && connection != connections_.end(); ++i) {
      const auto current = connection++;
      bool keep = true;
      if (waiting[i].revents != 0) {
        // A connection that already has a stream is closed on any readable event, such as the
        // client hanging up. One without a stream is kept only if its request opened a stream.
        keep = current->stream == nullptr && serveRequest(*current);
      } else if (current->stream == nullptr && now >= current->requestDeadline) {
        keep = false;
      }
      if (!keep) closeConnection(current);
    }
  }
}

void SystemAudioEngine::acceptClient() {
  const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) return;
  uid_t uid = 0;
  pid_t pid = 0;
  // Only peers running as the engine's own user are served, and a refused peer still gets an
  // answer before its socket closes.
  if (!peerCredentials(socket, &uid, &pid) || uid != getuid()) {
    SendAnswer(socket, OpenStatus::BadRequest,
               "refused: this machine serves only the user it runs as (uid " + std::to_string(getuid()) + ")",
               nullptr);
    close(socket);
    return;
  }
  if (connections_.size() >= kMaxConnections) {
    SendAnswer(socket, OpenStatus::NoResources, "the audio engine serves too many programs at once; try again",
               nullptr);
    close(socket);
    return;
  }
  Connection connection;
  connection.socket = socket;
  // The client has kRequestLimit to send its request before run closes the connection.
  connection.requestDeadline = std::chrono::steady_clock::now() + kRequestLimit;
  connection.client = StreamClient{pid, ProgramOf(pid)};
  connections_.push_back(std::move(connection));
}

bool SystemAudioEngine::serveRequest(Connection& connection) {
  audio_wire::OpenRequest request{};
  int descriptors[kMaxPacketDescriptors];
  size_t count = 0;
  bool truncated = false;
  const ssize_t received =
      receivePacket(connection.socket, &request, sizeof request, descriptors, kMaxPacketDescriptors, &count, &truncated);
  // Descriptors a client sends are never used, so they are closed at once, even for a bad packet.
  for (size_t i = 0; i < count; ++i) close(descriptors[i]);
  // Nothing received, or an error, closes the connection without an answer.
  if (received <= 0) return false;
  std::string message;
  OpenStatus status = OpenStatus::BadRequest;
  if (received != static_cast<ssize_t>(sizeof request) || truncated || !ValidRequest(request)) {
    message = "the audio engine does not understand this program's request (a different version?)";
  } else {
    status = openStream(connection, request, &message);
  }
  SendAnswer(connection.socket, status, message, connection.stream.get());
  // Only a successful open keeps the connection; a refused one is answered and then closed by run.
  return status == OpenStatus::Ok;
}

OpenStatus SystemAudioEngine::openStream(Connection& connection, const audio_wire::OpenRequest& request,
                                         std::string* message) {
  if (filter_ == nullptr) {
    *message = "no audio device is registered in the machine (is the device plugged in?)";
    return OpenStatus::NoDevice;
  }
  // Rate 0 asks for the device's own rate; any other rate must match it.
  const uint32_t rate = request.rate != 0 ? request.rate : ranges_.rate;
  if (rate != ranges_.rate) {
    *message = "the device runs at " + std::to_string(ranges_.rate) + " Hz, not " + std::to_string(rate) + " Hz";
    return OpenStatus::FormatRefused;
  }
  // Int16 needs 16 bits and Int32 is checked as 24 bits. An Int32 request is refused by a device
  // with maxBits 16 and accepted by one with maxBits 24.
  const uint32_t bits = request.format == audio_wire::SampleFormat::Int16 ? 16 : 24;
  if (bits > ranges_.maxBits[static_cast<int>(request.direction)]) {
    *message = "the device's " + std::string(DirectionName(request.direction)) + " at " + std::to_string(rate) +
               " Hz takes samples of at most " +
               std::to_string(ranges_.maxBits[static_cast<int>(request.direction)]) + " bits";
    return OpenStatus::FormatRefused;
  }
  const StreamFormat format{request.direction, rate, request.channels, request.format};
  std::unique_ptr<EngineStream> stream =
      EngineStream::create(format, request.bufferFrames, kPeriodFrames, connection.client);
  if (stream == nullptr) {
    *message = "the audio engine could not make the stream's memory";
    return OpenStatus::NoResources;
  }
  const NTSTATUS attached = attachStream(*stream);
  // STATUS_INSUFFICIENT_RESOURCES, meaning every slot is taken or the pool failed, is answered as
  // Busy; any other failure means the device refused the format.
  if (attached == STATUS_INSUFFICIENT_RESOURCES) {
    *message = "the device's " + std::string(DirectionName(request.direction)) + " could not take another stream";
    return OpenStatus::Busy;
  }
  if (!NT_SUCCESS(attached)) {
    char text[96];
    std::snprintf(text, sizeof text, "the device refused the stream's format (status %08X)",
                  static_cast<unsigned>(attached));
    *message = text;
    return OpenStatus::FormatRefused;
  }
  connection.stream = std::move(stream);
  return OpenStatus::Ok;
}

void SystemAudioEngine::closeConnection(std::list<Connection>::iterator connection) {
  // The stream goes first, so its destructor leaves the pin before the client's socket closes.
  connection->stream.reset();
  close(connection->socket);
  connections_.erase(connection);
}

AudioEngineStatus SystemAudioEngine::status() const {
  AudioEngineStatus status;
  for (const PcSubdeviceInfo& subdevice : KiListPortClassSubdevices()) status.subdevices.push_back(Narrow(subdevice.name));
  std::lock_guard guard(mutex_);
  if (filter_ != nullptr) {
    // Only the last backslash-separated part of the symbolic link is shown.
    const size_t slash = filterLink_.rfind('\\');
    status.waveFilter = slash == std::string::npos ? filterLink_ : filterLink_.substr(slash + 1);
    status.deviceRate = ranges_.rate;
  }
  for (const Connection& connection : connections_) {
    if (connection.stream != nullptr) status.streams.push_back(connection.stream->report());
  }
  return status;
}
