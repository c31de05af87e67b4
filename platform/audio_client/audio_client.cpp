/*
 * Opens a stream to the machine's audio engine and moves frames through memory shared with it.
 * open connects a seqpacket socket, sends one OpenRequest, waits up to ten seconds for one
 * OpenAnswer with two descriptors, checks and maps the memfd, and builds a Ring view over it.
 * write and read loop through checkStream, a ring copy and waitForWake. checkStream turns the
 * shared header's state and xrun counter into -ENODEV or -EPIPE. waitForWake polls the eventfd and
 * the socket together and sets connectionEnded_ when the socket stirs. The destructor frees
 * whatever was acquired, so open's early returns clean up through the unique_ptr.
 */
#include "platform/audio_client/audio_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ipc/seqpacket.h"

using audio_wire::Direction;
using audio_wire::LoadShared;
using audio_wire::StreamState;

namespace {

// How long an open waits for the engine's answer.
constexpr auto kAnswerLimit = std::chrono::seconds(10);

// Picks the sentence from connect's errno: EACCES or EPERM means the socket is another user's, and
// any other value is reported as nothing listening.
std::string ConnectFailure(const std::string& path, int error) {
  if (error == EACCES || error == EPERM) return "refused: the machine at " + path + " belongs to another user";
  return "no machine is running (nothing listens on " + path + ")";
}

// Closes the descriptors an unusable answer carried so they do not leak; count is how many
// receivePacket reported.
void CloseAll(const int* descriptors, size_t count) {
  for (size_t i = 0; i < count; ++i) close(descriptors[i]);
}

}  // namespace

std::string AudioSocketPath(const std::string& runtimeFolder) {
  return runtimeFolder + "/" + audio_wire::kSocketName;
}

std::unique_ptr<AudioStream> AudioStream::open(const std::string& socketPath, const AudioStreamOptions& options,
                                               std::string* error) {
  // Made before connecting so every early return below releases what was acquired so far through
  // the destructor.
  std::unique_ptr<AudioStream> stream(new AudioStream());
  stream->socket_ = connectSeqPacket(socketPath);
  if (stream->socket_ < 0) {
    *error = ConnectFailure(socketPath, errno);
    return nullptr;
  }
  const audio_wire::OpenRequest request{audio_wire::kVersion, options.direction, options.rate, options.channels,
                                        options.format, options.bufferFrames};
  // iovec takes a non-const pointer, hence the const_cast.
  const iovec part{const_cast<audio_wire::OpenRequest*>(&request), sizeof request};
  if (sendPacket(stream->socket_, &part, 1, nullptr, 0) != 0) {
    *error = "the machine at " + socketPath + " closed the connection";
    return nullptr;
  }
  // A false result is reported as the engine not answering.
  if (!awaitPacket(stream->socket_, std::chrono::steady_clock::now() + kAnswerLimit)) {
    *error = "the machine's audio engine did not answer; it may be stuck (see its log)";
    return nullptr;
  }
  audio_wire::OpenAnswer answer{};
  int descriptors[2] = {-1, -1};
  size_t count = 0;
  bool truncated = false;
  const ssize_t received =
      receivePacket(stream->socket_, &answer, sizeof answer, descriptors, 2, &count, &truncated);
  // The packet must be exactly sizeof OpenAnswer (232 bytes) and untruncated; any other length
  // means a layout this client does not know.
  if (received != static_cast<ssize_t>(sizeof answer) || truncated) {
    CloseAll(descriptors, count);
    *error = "the machine's audio engine gave no answer this program understands (a different version?)";
    return nullptr;
  }
  // Terminates the message at its last byte so copying it into *error stops inside the 208-byte
  // array even if the engine filled it.
  answer.message[sizeof answer.message - 1] = 0;
  if (answer.status != audio_wire::OpenStatus::Ok) {
    CloseAll(descriptors, count);
    *error = answer.message;
    return nullptr;
  }
  // On Ok the memfd comes first and the eventfd second; any other count is refused.
  if (count != 2) {
    CloseAll(descriptors, count);
    *error = "the machine's audio engine did not hand over the stream's memory";
    return nullptr;
  }
  const int memory = descriptors[0];
  // Stored before the size checks so the destructor closes it on any later failure; memory has no
  // owner, so it is closed by hand.
  stream->wake_ = descriptors[1];
  struct stat about{};
  const uint32_t frameBytes = options.channels * audio_wire::SampleBytes(options.format);
  // Example: stereo Int16 gives frameBytes 4, and 8192 frames need 256 + 32768 = 33024 bytes. The
  // memfd's size must equal blockBytes exactly and be at least this.
  const uint64_t expected = audio_wire::kBlockHeaderBytes + uint64_t{answer.bufferFrames} * frameBytes;
  if (fstat(memory, &about) != 0 || static_cast<uint64_t>(about.st_size) != answer.blockBytes ||
      answer.blockBytes < expected) {
    close(memory);
    *error = "the stream's memory from the audio engine has the wrong size";
    return nullptr;
  }
  void* mapped = mmap(nullptr, answer.blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  // The mapping keeps the memory alive, so the descriptor is closed whether or not mmap succeeded.
  close(memory);
  if (mapped == MAP_FAILED) {
    *error = std::string("cannot map the stream's memory: ") + std::strerror(errno);
    return nullptr;
  }
  stream->block_ = static_cast<uint8_t*>(mapped);
  stream->blockBytes_ = answer.blockBytes;
  stream->header_ = reinterpret_cast<audio_wire::StreamBlock*>(stream->block_);
  stream->ring_ = Ring::ofShared(stream->header_->ring, stream->block_ + stream->blockBytes_);
  // The ring must match the frame size the client computed and the capacity the engine announced,
  // or frame copies would use the wrong byte counts.
  if (!stream->ring_ || stream->ring_->elementBytes() != frameBytes ||
      stream->ring_->capacity() != answer.bufferFrames) {
    *error = "the stream's ring from the audio engine does not fit the format asked for";
    return nullptr;
  }
  stream->direction_ = options.direction;
  stream->rate_ = answer.rate;
  stream->channels_ = options.channels;
  stream->frameBytes_ = frameBytes;
  stream->periodFrames_ = answer.periodFrames;
  stream->bufferFrames_ = answer.bufferFrames;
  stream->nonBlocking_ = options.nonBlocking;
  // Starts at the current count so xruns from before the open are not reported as -EPIPE on the
  // first call.
  stream->xrunsSeen_ = LoadShared(stream->header_->xruns);
  return stream;
}

AudioStream::~AudioStream() {
  if (block_ != nullptr) munmap(block_, blockBytes_);
  if (wake_ >= 0) close(wake_);
  if (socket_ >= 0) close(socket_);
}

// FormatGone is checked before Closed so errorText_ names the rate change. connectionEnded_ counts
// as Closed. Any change of the counter, wraparound included, gives one -EPIPE, and storing it lets
// the next call go on.
long AudioStream::checkStream(bool reportXrun) {
  const StreamState now = LoadShared(header_->state);
  if (now == StreamState::FormatGone) {
    errorText_ = "the device now runs at another sample rate than this stream's";
    return -ENODEV;
  }
  if (now == StreamState::Closed || connectionEnded_) {
    errorText_ = "the machine ended the stream (it stopped)";
    return -ENODEV;
  }
  const uint32_t xruns = LoadShared(header_->xruns);
  if (reportXrun && xruns != xrunsSeen_) {
    xrunsSeen_ = xruns;
    return -EPIPE;
  }
  return 0;
}

// Waits with no timeout and retries on EINTR. A poll error or any event on the socket, hangup
// included, ends the connection, even when the eventfd is ready too.
bool AudioStream::waitForWake() {
  pollfd waiting[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
  for (;;) {
    const int ready = poll(waiting, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waiting[1].revents != 0) {
      // The engine sends nothing after its answer: anything readable is the connection's end.
      connectionEnded_ = true;
      return false;
    }
    // Clears the eventfd so the next poll blocks until the next period.
    acknowledgeWake();
    return true;
  }
}

// Reads the eventfd's 8-byte counter to reset it; the result is ignored, and (void)! silences the
// unused-result warning.
void AudioStream::acknowledgeWake() {
  uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
}

long AudioStream::write(const void* data, uint32_t frames) {
  if (direction_ != Direction::Playback) return -EBADF;
  const auto* from = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  for (;;) {
    // Xruns are reported only while nothing has moved in this call, so a partial count is never
    // lost. Example: writing 1000 frames with room for 600 copies 600, waits for a wake, copies
    // 400 and returns 1000. If the stream ends after the 600, the call returns 600 and the next
    // call gets -ENODEV.
    if (const long problem = checkStream(done == 0); problem != 0) return done != 0 ? static_cast<long>(done) : problem;
    done += ring_->write(from + size_t{done} * frameBytes_, frames - done);
    if (done == frames) return static_cast<long>(done);
    if (nonBlocking_) return done != 0 ? static_cast<long>(done) : -EAGAIN;
    // After a failed wait with nothing moved, checkStream returns -ENODEV because connectionEnded_
    // is now set.
    if (!waitForWake()) return done != 0 ? static_cast<long>(done) : checkStream(false);
  }
}

// Mirrors write, with the ring's read side.
long AudioStream::read(void* data, uint32_t frames) {
  if (direction_ != Direction::Capture) return -EBADF;
  auto* to = static_cast<uint8_t*>(data);
  uint32_t done = 0;
  for (;;) {
    if (const long problem = checkStream(done == 0); problem != 0) return done != 0 ? static_cast<long>(done) : problem;
    done += ring_->read(to + size_t{done} * frameBytes_, frames - done);
    if (done == frames) return static_cast<long>(done);
    if (nonBlocking_) return done != 0 ? static_cast<long>(done) : -EAGAIN;
    if (!waitForWake()) return done != 0 ? static_cast<long>(done) : checkStream(false);
  }
}

uint32_t AudioStream::available() const {
  return direction_ == Direction::Playback ? ring_->free() : ring_->filled();
}

// For playback, adds frames the engine took but the device has not finished. Example: 512 in the
// ring, framesTaken 10240 and framesDone 9728 give 1024.
uint32_t AudioStream::delay() const {
  if (direction_ == Direction::Capture) return ring_->filled();
  const uint64_t inFlight = LoadShared(header_->framesTaken) - LoadShared(header_->framesDone);
  return ring_->filled() + static_cast<uint32_t>(inFlight);
}

uint64_t AudioStream::position() const { return LoadShared(header_->framesDone); }

uint32_t AudioStream::xruns() const { return LoadShared(header_->xruns); }

// Reports Closed once the socket was seen to end, whatever the block still says.
StreamState AudioStream::state() const {
  return connectionEnded_ ? StreamState::Closed : LoadShared(header_->state);
}

// Sets draining and waits a wake per pass until delay reaches zero, then waits kDrainTailPeriods
// more wakes. checkStream(false) keeps xruns from stopping the drain; an ended stream or
// connection returns false.
bool AudioStream::drain() {
  if (direction_ != Direction::Playback) return false;
  audio_wire::StoreShared(header_->draining, 1u);
  while (delay() != 0) {
    if (checkStream(false) == -ENODEV || !waitForWake()) return false;
  }
  // The position counts frames the adapter took; its ring and the USB driver's still hold the last
  // ones for a few periods, which the stream must outlive to be heard.
  for (uint32_t period = 0; period < kDrainTailPeriods; ++period) {
    if (checkStream(false) == -ENODEV || !waitForWake()) return false;
  }
  return true;
}
