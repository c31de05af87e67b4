#include "asio/buffer_thread.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "asio/asio_driver.h"
#include "asio/channel_ring.h"
#include "asio/process_state.h"
#include "platform/win32/avrt.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/libraries.h"
#include "platform/win32/system_time.h"
#include "platform/win32/threads.h"

namespace {

constexpr int32_t kPrimeCount = 20;
constexpr int kIdleWakesBeforeLeaving = 200;
constexpr DWORD kFirstWaitMs = 1;
constexpr DWORD kStartWaitMs = 3000;

struct BufferThread {
  std::mutex lifecycle;  // start and stop; never taken by the thread itself
  HANDLE thread = nullptr;
  HANDLE event = nullptr;
  std::atomic<bool> stopping{false};
};

// Set on the buffer thread itself: a stop it makes (the wake check's) must not wait for itself.
thread_local bool onBufferThread = false;

BufferThread& bufferThread() {
  static BufferThread instance;
  return instance;
}

AsioDirectSound* driver() { return asioProcess().driverObject.load(); }

StatusBlock* statusBlock() { return asioProcess().statusBlock.load(); }

void storePrimeCount(int32_t value) {
  if (StatusBlock* status = statusBlock(); status != nullptr) {
    std::atomic_ref<int32_t>(status->clientPrimeCount).store(value, std::memory_order_relaxed);
  }
}

// Joins the multimedia class scheduler's "Pro Audio" task when the system has it; the handle, or
// null to run at the thread's own priority alone.
HANDLE joinProAudio() {
  HMODULE avrt = LoadLibraryA("avrt.dll");
  if (avrt == nullptr) return nullptr;
  auto join = reinterpret_cast<AvSetMmThreadCharacteristicsARoutine>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  auto raise = reinterpret_cast<AvSetMmThreadPriorityRoutine>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
  HANDLE task = nullptr;
  if (join != nullptr && raise != nullptr) {
    DWORD taskIndex = 0;
    task = join("Pro Audio", &taskIndex);
    if (task != nullptr) raise(task, AVRT_PRIORITY_CRITICAL);
  }
  FreeLibrary(avrt);
  return task;
}

void leaveProAudio(HANDLE task) {
  if (task == nullptr) return;
  HMODULE avrt = LoadLibraryA("avrt.dll");
  if (avrt == nullptr) return;
  auto leave = reinterpret_cast<AvRevertMmThreadCharacteristicsRoutine>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  if (leave != nullptr) leave(task);
  FreeLibrary(avrt);
}

bool stopRequested() { return bufferThread().stopping.load(std::memory_order_acquire); }

void resetActiveRings(AsioDirectSound& object) {
  for (int32_t i = 0; i < object.activeInputs; ++i) {
    if (object.inputRings[i] != nullptr) ringReset(object.inputRings[i]);
  }
  for (int32_t i = 0; i < object.activeOutputs; ++i) {
    if (object.outputRings[i] != nullptr) ringReset(object.outputRings[i]);
  }
}

DWORD runBufferThread(LPVOID argument) {
  onBufferThread = true;
  HANDLE event = argument;
  HANDLE task = joinProAudio();
  WaitForSingleObject(event, kFirstWaitMs);
  if (AsioDirectSound* object = driver(); object != nullptr && !stopRequested()) object->switchChannels(1);
  if (!stopRequested()) WaitForSingleObject(event, kStartWaitMs);
  if (!stopRequested()) wakeCheck();

  bool first = true;
  int idleWakes = 0;
  while (!stopRequested()) {
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) break;
    if (stopRequested()) break;
    AsioDirectSound* object = driver();
    if (object == nullptr) break;
    if (first) {
      first = false;
      storePrimeCount(kPrimeCount);
      object->wakesWithOutputWaiting = 0;
      resetActiveRings(*object);
      for (int32_t i = 0; i < object->maxSwitchesPerWake; ++i) {
        oneBufferSwitch();
        for (int32_t k = 0; k < object->activeInputs; ++k) {
          if (object->inputRings[k] != nullptr) ringReset(object->inputRings[k]);
        }
      }
    } else if (object->buffersCreated) {
      wakeCheck();
    }
    if (driver() == nullptr) break;
    if (object->started) continue;
    if (idleWakes++ >= kIdleWakesBeforeLeaving) break;
  }
  leaveProAudio(task);
  CloseHandle(event);
  return 0;
}

}  // namespace

bool startBufferThread() {
  BufferThread& state = bufferThread();
  std::lock_guard lock(state.lifecycle);
  if (state.thread != nullptr) return true;
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  if (event == nullptr) return false;
  state.stopping = false;
  HANDLE thread = CreateThread(nullptr, 4096, runBufferThread, event, 0, nullptr);
  if (thread == nullptr) {
    CloseHandle(event);
    return false;
  }
  SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
  AsioProcessState& process = asioProcess();
  bool accepted = false;
  {
    std::lock_guard devices(process.deviceLock);
    if (process.deviceList != nullptr) {
      process.deviceList->select(0);
      accepted = process.deviceList->setBufferSwitchEvent(event) != 0;
    }
  }
  if (!accepted) {
    // The thread is not kept: it is told to end and waited for; it closes the event itself.
    state.stopping = true;
    SetEvent(event);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return false;
  }
  state.thread = thread;
  state.event = event;
  return true;
}

void stopBufferThread() {
  BufferThread& state = bufferThread();
  const bool onItself = onBufferThread;
  std::unique_lock lock(state.lifecycle, std::defer_lock);
  // The thread stopping itself must not wait for a start or stop of another thread that waits for it.
  if (!onItself) lock.lock();
  if (state.thread == nullptr) return;
  HANDLE thread = state.thread;
  HANDLE event = state.event;
  state.thread = state.event = nullptr;
  state.stopping.store(true, std::memory_order_release);
  SetEvent(event);
  AsioProcessState& process = asioProcess();
  {
    std::lock_guard devices(process.deviceLock);
    if (process.deviceList != nullptr) {
      process.deviceList->select(0);
      process.deviceList->setBufferSwitchEvent(nullptr);
    }
  }
  // A wake meant for the stop may be taken by a wait that was about to look at the flag; waking
  // the thread again until it has ended leaves it no wait to sleep on.
  while (!onItself && WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) SetEvent(event);
  CloseHandle(thread);
}

bool bufferThreadRunning() {
  BufferThread& state = bufferThread();
  std::lock_guard lock(state.lifecycle);
  return state.thread != nullptr;
}

void wakeCheck() {
  AsioDirectSound* object = driver();
  if (object == nullptr) return;
  StatusBlock* status = statusBlock();
  const int32_t global = asioProcess().globalBufferSize.load(std::memory_order_relaxed);
  if (status == nullptr ||
      static_cast<int32_t>(std::atomic_ref<uint32_t>(status->periodFrames).load(std::memory_order_relaxed)) != global) {
    object->stop();
    return;
  }
  if (object->started) {
    storePrimeCount(kPrimeCount);
    switchLoop();
  }
}

void switchLoop() {
  AsioDirectSound* object = driver();
  if (object == nullptr || !object->started || object->callbacks.load() == nullptr) return;
  const uint64_t nanoseconds = uint64_t{timeGetTime()} * 1'000'000;
  object->wakeTime.hi = static_cast<uint32_t>(nanoseconds >> 32);
  object->wakeTime.lo = static_cast<uint32_t>(nanoseconds);

  uint32_t available = 0;
  if (object->activeInputs > 0) {
    available = object->inputRings[0] != nullptr ? ringFill(object->inputRings[0]) : 0;
  } else if (StatusBlock* status = statusBlock(); status != nullptr) {
    std::atomic_ref<uint32_t> counter(status->clientFrameCounter);
    available = counter.load(std::memory_order_relaxed);
    counter.store(0, std::memory_order_relaxed);
  }
  const int32_t global = asioProcess().globalBufferSize.load(std::memory_order_relaxed);
  if (global <= 0) return;
  // Every whole buffer is taken: a wake later than a period finds more than its usual share, and
  // leaving the rest in the ring would add it to the input's delay for good. The device has
  // already played past the outputs of the periods it was late for (the mix took what the ring
  // held), so those are dropped; written late, each would add a buffer to the output's delay.
  // For the same reason one output is dropped when a buffer has waited in the output ring at
  // every wake for a while (outputSurplus).
  const auto switches = static_cast<int32_t>(available / static_cast<uint32_t>(global));
  int32_t dropped = switches > object->maxSwitchesPerWake ? switches - object->maxSwitchesPerWake : 0;
  if (switches > dropped && outputSurplus(*object, static_cast<uint32_t>(global))) ++dropped;
  for (int32_t i = 0; i < switches; ++i) oneBufferSwitch(i >= dropped);
}

bool outputSurplus(AsioDirectSound& object, uint32_t global) {
  if (object.activeOutputs == 0 || object.outputRings[0] == nullptr) return false;
  if (ringFill(object.outputRings[0]) < global) {
    object.wakesWithOutputWaiting = 0;
    return false;
  }
  // A tenth of a second of wakes, and never fewer than eight: a wake and a mix that fall together
  // swap places now and then and leave a buffer waiting at one wake, not at every one.
  const double wakesInATenth = object.sampleRate / 10.0 / (global * static_cast<double>(object.maxSwitchesPerWake));
  const auto patience = static_cast<uint32_t>(wakesInATenth > 8 ? wakesInATenth : 8);
  if (++object.wakesWithOutputWaiting < patience) return false;
  object.wakesWithOutputWaiting = 0;
  return true;
}

void oneBufferSwitch(bool writeOutput) {
  AsioDirectSound* object = driver();
  if (object == nullptr) return;
  const auto global = static_cast<uint32_t>(asioProcess().globalBufferSize.load(std::memory_order_relaxed));
  const int32_t half = object->toggle;
  // The host buffers hold bufferSize samples per half; never move more than that.
  const uint32_t count = global < static_cast<uint32_t>(object->bufferSize) ? global : static_cast<uint32_t>(object->bufferSize);
  for (int32_t i = 0; writeOutput && i < object->activeOutputs; ++i) {
    if (object->outputBuffers[i] == nullptr || object->outputRings[i] == nullptr) continue;
    ringWrite(object->outputRings[i], object->outputBuffers[i] + half * object->bufferSize, count);
  }
  for (int32_t i = 0; i < object->activeInputs; ++i) {
    if (object->inputBuffers[i] == nullptr || object->inputRings[i] == nullptr) continue;
    int32_t* destination = object->inputBuffers[i] + half * object->bufferSize;
    if (ringRead(object->inputRings[i], destination, count) < global) {
      std::memset(destination, 0, static_cast<size_t>(object->bufferSize) * 4);
    }
  }
  object->samplePosition += object->bufferSize;
  ASIOCallbacks* host = object->callbacks.load();
  if (host != nullptr) {
    if (object->timeInfoMode) {
      object->getSamplePosition(&object->asioTime.timeInfo.samplePosition, &object->asioTime.timeInfo.systemTime);
      if (host->bufferSwitchTimeInfo != nullptr) host->bufferSwitchTimeInfo(&object->asioTime, half, ASIOTrue);
      object->asioTime.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
    } else if (host->bufferSwitch != nullptr) {
      host->bufferSwitch(half, ASIOTrue);
    }
  }
  object->toggle = 1 - half;
}
