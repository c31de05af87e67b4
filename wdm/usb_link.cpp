#include "wdm/usb_link.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"

namespace {

constexpr int64_t k100nsPerSecond = 10'000'000;
// One USB frame on top of the period: the frame in progress when the wait began.
constexpr int64_t kFrame100ns = 10'000;
// When the USB driver cannot say (no engine, no rate), a period as long as the longest it uses.
constexpr int64_t kLongestPeriod100ns = 200'000;

}  // namespace

uint32_t UsbLink::SampleRate() const {
  PAGED_CODE();
  DispatchMessage message{};
  Send(MSG_GET_SAMPLE_RATE, message);
  return message.m1 > 0 ? static_cast<uint32_t>(message.m1) : 0;
}

void UsbLink::WaitOutOnePeriod() const {
  PAGED_CODE();
  DispatchMessage frames{};
  Send(MSG_GET_BUFFER_FRAMES, frames);
  const uint32_t rate = SampleRate();
  int64_t period = kLongestPeriod100ns;
  if (frames.m0 > 0 && rate != 0) period = int64_t{frames.m0} * k100nsPerSecond / rate + 1;
  // The period in progress may have taken its view of the ring just before the withdrawal.
  LARGE_INTEGER interval;
  interval.QuadPart = -(2 * period + kFrame100ns);
  KeDelayExecutionThread(KernelMode, 0, &interval);
}
