#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asio/tests/asio_fixture.h"
#include "formats/asio_channel_ring.h"

namespace {

// Prefills the buffer with 'x' so that any byte getErrorMessage leaves unwritten shows up in the
// returned string.
std::string errorMessage(AsioDirectSound& object) {
  char text[124];
  std::memset(text, 'x', sizeof text);
  object.getErrorMessage(text);
  return text;
}

// Checks that each failed init appends one more failure text to the error text, and that the text
// is cut off at 123 characters however many failures pile up.
TEST_F(AsioDriverTest, InitWithoutADeviceFailsAndEachFailureIsAppendedToTheErrorText) {
  create();
  EXPECT_EQ(errorMessage(*object), "TALVOR Pellox ASIO DRIVER");
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  EXPECT_EQ(errorMessage(*object),
            "TALVOR Pellox ASIO DRIVERASIO Open Fails: Could not open HW driver:ASIO Open Fails: Could not open HW driver:");
  // The text stays within what a host's buffer holds, however often the host retries.
  for (int i = 0; i < 5; ++i) object->init(nullptr);
  // 123 characters plus the terminator fill the 124-byte buffer the host passes.
  EXPECT_EQ(errorMessage(*object).size(), 123u);
}

// A second client maps the status block and a shared buffer, binds channel 0 and starts the pair;
// a nonzero prime count then makes the device look busy, so init fails with text naming the run
// state.
TEST_F(AsioDriverTest, InitRefusesADeviceAnotherClientStreamsOn) {
  plugDevices(1);
  DeviceList other;
  ASSERT_EQ(other.ensureDiscovered(), 1);
  other.select(0);
  uintptr_t key = 0x4000;
  StatusBlock* block = nullptr;
  ASSERT_TRUE(other.mapStatusBlock(true, &key, &block));
  void* shared = nullptr;
  ASSERT_TRUE(other.mapSharedBuffer(&shared, kChannelRingSlotBytes, key));
  ASSERT_EQ(other.setClientChannelBuffer(0, 0, shared, key, 1), 0u);
  other.startStopClientPairs(1, 0, 1);
  block->clientPrimeCount = 5;

  create();
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  EXPECT_NE(errorMessage(*object).find("Could not open HW driver:  ARun"), std::string::npos);

  // Teardown undoes the set-up in reverse order: stop the pair, unbind the channel, unmap the
  // shared buffer, unmap the status block, close. After that init succeeds.
  other.startStopClientPairs(1, 0, 0);
  other.setClientChannelBuffer(0, 0, nullptr, key, 1);
  other.mapSharedBuffer(nullptr, 0, key);
  other.mapStatusBlock(false, &key, &block);
  other.closeAll();
  EXPECT_EQ(object->init(nullptr), ASIOTrue) << "the device is free again";
}

// Checks that every call that needs an opened device answers ASE_NotPresent before init; only the
// driver name and version work without one.
TEST_F(AsioDriverTest, SlotsThatNeedInitSayNotPresentBeforeIt) {
  create();
  int32_t a = 0, b = 0, c = 0, d = 0;
  double rate = 0;
  ASIOChannelInfo info{};
  EXPECT_EQ(object->getChannels(&a, &b), ASE_NotPresent);
  EXPECT_EQ(object->getLatencies(&a, &b), ASE_NotPresent);
  EXPECT_EQ(object->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
  EXPECT_EQ(object->canSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(object->getSampleRate(&rate), ASE_NotPresent);
  EXPECT_EQ(object->getChannelInfo(&info), ASE_NotPresent);
  EXPECT_EQ(object->start(), ASE_NotPresent) << "no callbacks";
  EXPECT_EQ(object->disposeBuffers(), ASE_NotPresent);
  ASIOBufferInfo buffer{1, 0, {}};
  EXPECT_EQ(object->createBuffers(&buffer, 1, 256, &callbacks), ASE_NotPresent);
  // A failed createBuffers also adds its text to the error message.
  EXPECT_NE(errorMessage(*object).find("createBuffers fail..."), std::string::npos);
  EXPECT_EQ(object->future(3, nullptr), ASE_NotPresent);
  EXPECT_EQ(object->outputReady(), ASE_NotPresent);
  char name[32];
  object->getDriverName(name);
  EXPECT_STREQ(name, "TALVOR Pellox ASIO DRIVER");
  EXPECT_EQ(object->getDriverVersion(), 2);
}

// The preferred size follows the device's buffer size when it is one of the allowed sizes; a size
// of 48 falls back to 256. Minimum 32, maximum 1024 and granularity -1, which ASIO reads as powers
// of two.
TEST_F(AsioDriverTest, BufferSizesRatesAndClockAsTheDeviceHasThem) {
  createInitialised();
  struct SizeCase {
    uint32_t device;
    int32_t preferred;
  };
  for (const SizeCase c : {SizeCase{.device = 64, .preferred = 64}, SizeCase{.device = 48, .preferred = 256},
                           SizeCase{.device = 1024, .preferred = 1024}}) {
    devices[0]->audio().state.ApplyBufferSize(c.device);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(object->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, c.preferred) << c.device;
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 1024);
    EXPECT_EQ(granularity, -1);
  }

  struct RateCase {
    double rate;
    ASIOError can;
  };
  // 44100, 48000 and 96000 Hz are accepted; 88200 and 0 give ASE_NoClock.
  for (const RateCase c : {RateCase{44100, ASE_OK}, RateCase{48000, ASE_OK}, RateCase{96000, ASE_OK},
                           RateCase{88200, ASE_NoClock}, RateCase{0, ASE_NoClock}}) {
    EXPECT_EQ(object->canSampleRate(c.rate), c.can) << c.rate;
  }
  EXPECT_EQ(object->setSampleRate(88200), ASE_NoClock);
  // Setting the rate already in force sends no command to the device, so the log does not grow.
  const size_t commandsBefore = log.size();
  EXPECT_EQ(object->setSampleRate(48000), ASE_OK);
  EXPECT_EQ(log.size(), commandsBefore) << "the rate in force sends nothing";

  // The driver reports a single clock; index 1 is refused, while selecting index 0 sets the
  // clock-changed flag in the time info.
  ASIOClockSource clocks[2]{};
  int32_t count = 2;
  ASSERT_EQ(object->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(clocks[0].name, "TALVOR Pellox USB Clock");
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_EQ(object->setClockSource(1), ASE_NotPresent);
  EXPECT_EQ(object->setClockSource(0), ASE_OK);
  EXPECT_EQ(object->asioTime.timeInfo.flags & kClockSourceChanged, kClockSourceChanged);
}

// With buffers made, a new rate is applied to the device, reported by getSampleRate, passed to the
// host's rate callback and marked in the time info flags.
TEST_F(AsioDriverTest, ARateChangeGoesToEveryDeviceAndTheHostIsTold) {
  createInitialised();
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 256, &callbacks), ASE_OK);
  ASSERT_EQ(object->setSampleRate(96000), ASE_OK);
  double rate = 0;
  EXPECT_EQ(object->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 96000);
  EXPECT_EQ(devices[0]->audio().state.currentRate(), 96000u);
  EXPECT_EQ(host.rateChanges, std::vector<double>{96000});
  EXPECT_EQ(object->asioTime.timeInfo.flags & kSampleRateChanged, kSampleRateChanged);
  EXPECT_EQ(object->disposeBuffers(), ASE_OK);
}

// Each device adds one pair of inputs and one pair of outputs; channels are named by their pair
// number and side. An index past 2 per device or below 0 is refused.
TEST_F(AsioDriverTest, ChannelsAreNamedInPairsAndABadChannelIsRefused) {
  struct Case {
    int devices;
    ASIOBool input;
    int32_t channel;
    ASIOError result;
    const char* name = "";
  };
  const Case cases[] = {
      {.devices = 1, .input = 1, .channel = 0, .result = ASE_OK, .name = "In TALVOR Pellox USB 1/2:L"},
      {.devices = 1, .input = 1, .channel = 1, .result = ASE_OK, .name = "In TALVOR Pellox USB 1/2:R"},
      {.devices = 1, .input = 0, .channel = 0, .result = ASE_OK, .name = "Out TALVOR Pellox USB 1/2:L"},
      {.devices = 1, .input = 0, .channel = 2, .result = ASE_InvalidParameter},
      {.devices = 1, .input = 1, .channel = -1, .result = ASE_InvalidParameter},
      {.devices = 2, .input = 1, .channel = 2, .result = ASE_OK, .name = "In TALVOR Pellox USB 3/4:L"},
      {.devices = 2, .input = 0, .channel = 3, .result = ASE_OK, .name = "Out TALVOR Pellox USB 3/4:R"},
      {.devices = 2, .input = 0, .channel = 4, .result = ASE_InvalidParameter},
  };
  for (int deviceCount : {1, 2}) {
    createInitialised(deviceCount);
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(object->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2 * deviceCount);
    EXPECT_EQ(outputs, 2 * deviceCount);
    for (const Case& c : cases) {
      if (c.devices != deviceCount) continue;
      ASIOChannelInfo info{};
      info.channel = c.channel;
      info.isInput = c.input;
      EXPECT_EQ(object->getChannelInfo(&info), c.result) << c.channel;
      if (c.result != ASE_OK) continue;
      EXPECT_STREQ(info.name, c.name);
      EXPECT_EQ(info.type, ASIOSTInt32LSB);
      EXPECT_EQ(info.isActive, ASIOTrue);
    }
    // The object and devices are released before the loop makes the next count, so each round
    // starts with a new driver.
    object->NonDelegatingRelease();
    object = nullptr;
    devices.clear();
  }
}

// The device here runs at 44100 Hz, so one millisecond is 44 frames: input is 256 + 44 = 300,
// output is 2 × 256 + 4 × 44 = 688.
TEST_F(AsioDriverTest, LatenciesFollowTheBufferTheRateAndTheTransfers) {
  plugDevices(1, 44100);
  create();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  int32_t input = 0, output = 0;
  ASSERT_EQ(object->getLatencies(&input, &output), ASE_OK);
  // 44 frames a millisecond at 44100 Hz: a buffer and a packet in; two buffers and 4 transfers out.
  EXPECT_EQ(input, 256 + 44);
  EXPECT_EQ(output, 2 * 256 + 44 * 4);
}

// Covers createBuffers: a size that is not allowed, success without a size command when the device
// already matches, one ring per buffer info, a bad channel that undoes everything, and time-info
// mode when the host supports it.
TEST_F(AsioDriverTest, CreateBuffersChecksTheSizeAndTheChannelsAndLaysOneRingPerChannel) {
  createInitialised();
  devices[0]->audio().state.ApplyBufferSize(64);
  ASIOBufferInfo infos[3] = {{1, 0, {}}, {0, 0, {}}, {0, 1, {}}};

  // 96 is refused with ASE_InvalidMode and the reason is added to the error text.
  EXPECT_EQ(object->createBuffers(infos, 3, 96, &callbacks), ASE_InvalidMode);
  EXPECT_NE(errorMessage(*object).find("createBuffers fail... bufferSize not allowed"), std::string::npos);

  // Matches logged commands carrying the buffer-size command id.
  const std::string setBufferSize = " 3/" + std::to_string(panel_command::SetBufferSize);
  ASSERT_EQ(object->createBuffers(infos, 3, 64, &callbacks), ASE_OK);
  EXPECT_EQ(commandsSent(setBufferSize), 0u) << "the device already runs at 64";
  for (const ASIOBufferInfo& info : infos) {
    ASSERT_NE(info.buffers[0], nullptr);
    // The two halves of each channel's double buffer are 64 samples apart.
    EXPECT_EQ(static_cast<int32_t*>(info.buffers[1]) - static_cast<int32_t*>(info.buffers[0]), 64);
  }
  EXPECT_EQ(object->activeInputs, 1);
  EXPECT_EQ(object->activeOutputs, 2);
  // outputChannels holds the channel number for each active output; unused input slots hold -1.
  EXPECT_EQ(object->outputChannels[1], 1);
  EXPECT_EQ(object->inputChannels[1], -1);
  // Rings are laid in the order of the buffer infos, so the second output, the third info, sits
  // two slots past the shared base.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(object->outputRings[1]) - static_cast<uint8_t*>(object->sharedBase),
            2 * kChannelRingSlotBytes)
      << "ring k is the k-th buffer info's";
  EXPECT_EQ(object->outputRings[0]->counters.capacity, 8192u);
  EXPECT_FALSE(object->timeInfoMode);

  // Output channel 2 does not exist with one device, so the whole call fails and gives back what
  // it had set up: no active inputs, no callbacks and no shared buffers. disposeBuffers then has
  // nothing to release.
  ASIOBufferInfo bad[2] = {{1, 0, {}}, {0, 2, {}}};
  EXPECT_EQ(object->createBuffers(bad, 2, 128, &callbacks), ASE_InvalidParameter);
  EXPECT_EQ(object->activeInputs, 0) << "what the failed call made is released";
  EXPECT_EQ(object->callbacks.load(), nullptr);
  EXPECT_EQ(devices[0]->audio().buffers.sharedBufferCount(), 0u);
  EXPECT_EQ(object->disposeBuffers(), ASE_InvalidMode);

  host.supportsTimeInfo = 1;
  // A new size of 128 sends exactly one buffer-size command and the device period follows it.
  ASSERT_EQ(object->createBuffers(infos, 1, 128, &callbacks), ASE_OK);
  EXPECT_EQ(commandsSent(setBufferSize), 1u);
  EXPECT_EQ(devices[0]->audio().state.periodFrames(), 128u);
  EXPECT_TRUE(object->timeInfoMode);
  // In time-info mode the time info starts with system time, sample position and sample rate
  // marked valid.
  EXPECT_EQ(object->asioTime.timeInfo.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
  EXPECT_EQ(object->asioTime.timeInfo.sampleRate, 48000);
  EXPECT_EQ(object->disposeBuffers(), ASE_OK);
  EXPECT_EQ(devices[0]->audio().buffers.sharedBufferCount(), 0u);
}

// The sample position is a double split into two 32-bit words: for example 3 × 2^32 + 7 gives hi 3
// and lo 7, and 2^32 - 1 stays entirely in lo.
TEST_F(AsioDriverTest, TheSamplePositionSplitsIntoWordsHighFirst) {
  create();
  struct Case {
    double samples;
    uint32_t hi;
    uint32_t lo;
  };
  for (const Case c : {Case{256000, 0, 256000}, Case{4294967295.0, 0, 0xFFFFFFFF}, Case{4294967296.0 + 256, 1, 256},
                       Case{3 * 4294967296.0 + 7, 3, 7}}) {
    object->samplePosition = c.samples;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(object->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, c.hi) << c.samples;
    EXPECT_EQ(position.lo, c.lo) << c.samples;
  }
}

}  // namespace
