/*
 * Turns each adapter message into either a change to the audio object's device state or an answer
 * written back into the message's words. MessageDispatch drops unknown types with a trace. Above
 * APC level it gives only the constant answers. Otherwise it takes the control lock, reads whether
 * the device was surprise-removed and hands the message to Dispatch, which finds the audio object
 * under that lock. Channel start, channel stop and ring installation all use ChannelsOf to turn m1
 * and m3 into an owner and a run of channels, and every channel is range-checked before it is
 * used.
 */
#include "driver/wdmif/message_dispatch.h"

#include <algorithm>

#include "driver/driver_trace.h"
#include "driver/pnp/audio_object.h"
#include "driver/pnp/fdo_extension.h"
#include "driver/state/shared_access.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/trace.h"

namespace {

// More than any owner has channels or the ring table has entries: counts above it are cut.
constexpr intptr_t kMaxChannelsPerMessage = 32;

// Every type that Dispatch handles must also be listed here; any type not listed is traced and
// never reaches Dispatch.
bool IsKnownType(uint32_t type) {
  switch (type) {
    case MSG_REGISTER_NOTIFY:
    case MSG_STORE_PAIR:
    case MSG_NONE:
    case MSG_START_CHANNELS:
    case MSG_STOP_CHANNELS:
    case MSG_SET_STREAM_FORMAT:
    case MSG_GET_SAMPLE_RATE:
    case MSG_GET_BUFFER_FRAMES:
    case MSG_GET_ZERO:
    case MSG_GET_CHANNEL_COUNTS:
    case MSG_GET_SAMPLE_BITS:
    case MSG_TAKE_FIRST_CALL:
    case MSG_FORCE_SAMPLE_RATE:
    case MSG_SET_CHANNEL_RING:
      return true;
    default:
      return false;
  }
}

// The answers that read no device state.
bool AnswerConstant(uint32_t type, DispatchMessage& message) {
  // Returning true means the message is fully answered, so both the passive path and the
  // raised-IRQL path can stop here. MSG_NONE counts as answered even though nothing is written.
  switch (type) {
    case MSG_NONE:
      return true;
    case MSG_GET_ZERO:
      message.m2 = 0;
      return true;
    case MSG_GET_CHANNEL_COUNTS:
      message.m0 = 2;
      message.m1 = 2;
      return true;
    case MSG_GET_SAMPLE_BITS:
      message.m0 = 32;
      message.m1 = 32;
      return true;
    default:
      return false;
  }
}

// Negative counts become 0 and large counts become kMaxChannelsPerMessage, so m3 = 1000 gives 32
// and the channel loops run at most 32 times.
uint32_t ChannelCount(intptr_t m3) { return static_cast<uint32_t>(std::clamp<intptr_t>(m3, 0, kMaxChannelsPerMessage)); }

// Owner 1 for device kind 9, its channels from 0; otherwise owner 0 from channel 2·m1.
struct ChannelRange {
  uint32_t owner;
  int64_t first;
  uint32_t count;
};
// The first channel is computed in 64 bits so that 2·m1 cannot overflow. m1 = 1 gives channels 2
// and up, and m1 = -1 gives -2, which the callers' range checks then skip.
ChannelRange ChannelsOf(const DispatchMessage& message) {
  if (message.m1 == kDeviceKindOwnerB) return {OWNER_WDM_B, 0, ChannelCount(message.m3)};
  return {OWNER_WDM_A, int64_t{2} * message.m1, ChannelCount(message.m3)};
}

void SetChannels(AudioObject& audio, const DispatchMessage& message, bool start) {
  // A negative direction addresses nothing, and this check is what makes the unsigned cast of m0
  // below meaningful.
  if (message.m0 < 0) return;
  const ChannelRange range = ChannelsOf(message);
  // For owner B the rate-change event is signalled once per message, on start and stop alike,
  // before any channel is touched.
  if (message.m1 == kDeviceKindOwnerB) audio.state.events().SignalEvent(EventSlot::RateChange);
  for (uint32_t i = 0; i < range.count; ++i) {
    const int64_t channel = range.first + i;
    // Channels outside the unsigned 32-bit range are skipped. With m1 = -1 and m3 = 2 the channels
    // are -2 and -1, so nothing starts.
    if (channel < 0 || channel > UINT32_MAX) continue;
    audio.state.SetChannelActive(range.owner, static_cast<uint32_t>(message.m0), static_cast<uint32_t>(channel), start);
  }
}

void SetChannelRing(AudioObject& audio, const DispatchMessage& message) {
  if (message.m0 < 0) return;
  const ChannelRange range = ChannelsOf(message);
  // m4 is used as given; m4 = 0 installs null, and that is how the adapter withdraws a ring.
  auto* ring = reinterpret_cast<KernelRingHeader*>(message.m4);
  for (uint32_t i = 0; i < range.count; ++i) {
    const int64_t channel = range.first + i;
    // Here the channel is bounded by kRingTableEntries rather than the 32-bit range, so
    // RingTableIndex only sees channels below the table size.
    if (channel < 0 || channel >= static_cast<int64_t>(kRingTableEntries)) continue;
    const size_t index = RingTableIndex(range.owner, static_cast<uint32_t>(message.m0), static_cast<uint32_t>(channel));
    audio.state.rings().InstallWdmRing(index, ring);
  }
}

// A rate different from the current one while channels run is refused and flagged. When idle, the
// rate goes through SetSampleRate, and any failure status is returned in m6. The same rate with
// channels running skips SetSampleRate, so no USB rate request is sent. Every accepted case then
// selects the alternate settings for the rate.
void SetStreamFormat(AudioObject& audio, DispatchMessage& message) {
  DeviceState& state = audio.state;
  const auto rate = static_cast<uint32_t>(message.m1);
  if (state.AnyChannelActive() && rate != state.currentRate()) {
    // There may be no status block, so the refusal flag is stored only when one exists; m6 carries
    // the refusal either way.
    if (StatusBlock* status = state.statusBlock()) StoreShared(status->rateChangeRefused, 1u);
    message.m6 = STATUS_INVALID_DEVICE_REQUEST;
    return;
  }
  if (!state.AnyChannelActive()) {
    // An unsupported rate is refused rather than reported as set.
    const NTSTATUS status = state.SetSampleRate(rate, message.m4, message.m5 == 3);
    if (!NT_SUCCESS(status)) {
      message.m6 = status;
      return;
    }
  }
  // This runs for an accepted same-rate request while streaming as well as after a successful
  // change.
  state.SelectAltSettingsForRate(rate);
  message.m6 = STATUS_SUCCESS;
}

// Passive level, under the control lock. `removed`: the device left without warning.
void Dispatch(AudioObject* audio, bool removed, uint32_t type, DispatchMessage& message) {
  // Constant answers are given before the audio object is checked, so they still work after a
  // stop.
  if (AnswerConstant(type, message)) return;
  if (type == MSG_GET_BUFFER_FRAMES) {
    // Without an audio object the frame count reads 0 instead of keeping the caller's word.
    message.m0 = audio != nullptr ? static_cast<int32_t>(audio->state.periodFrames()) : 0;
    return;
  }
  if (audio == nullptr) {
    // Only the format message needs a failure answer; every other message is dropped silently when
    // there is no object.
    if (type == MSG_SET_STREAM_FORMAT) message.m6 = STATUS_INVALID_DEVICE_REQUEST;
    return;
  }
  DeviceState& state = audio->state;
  switch (type) {
    case MSG_REGISTER_NOTIFY:
      state.notifications().Register(message.m0, message.m1, message.m2,
                                     reinterpret_cast<NotificationRoutine>(message.m3),
                                     reinterpret_cast<void*>(message.m4));
      return;
    case MSG_STORE_PAIR:
      // An index outside storedPairs is ignored.
      if (message.m0 >= 0 && static_cast<size_t>(message.m0) < AudioObject::kStoredPairs) {
        audio->storedPairs[static_cast<size_t>(message.m0)] = StoredPair{message.m1, message.m2};
      }
      return;
    case MSG_START_CHANNELS:
      // Starting is refused after surprise removal, but stopping below is not, so channels can
      // still be withdrawn.
      if (!removed) SetChannels(*audio, message, true);
      return;
    case MSG_STOP_CHANNELS:
      // Direction 4 only clears the engine's period progress and leaves every channel mask
      // unchanged.
      if (message.m0 == 4) {
        audio->engine.ClearPeriodProgress();
      } else {
        SetChannels(*audio, message, false);
      }
      return;
    case MSG_SET_STREAM_FORMAT:
      if (removed) {
        message.m6 = STATUS_INVALID_DEVICE_REQUEST;
        return;
      }
      SetStreamFormat(*audio, message);
      return;
    case MSG_GET_SAMPLE_RATE:
      message.m1 = static_cast<int32_t>(state.currentRate());
      return;
    case MSG_TAKE_FIRST_CALL:
      // The exchange hands the first-call flag to exactly one caller; every later call gets 0.
      message.m0 = audio->firstCall.exchange(false) ? 1 : 0;
      return;
    case MSG_FORCE_SAMPLE_RATE:
      // Unlike SetStreamFormat, this ignores active channels and always passes true as the third
      // argument; its status is not reported back.
      if (!removed) state.SetSampleRate(static_cast<uint32_t>(message.m0), 0, true);
      return;
    case MSG_SET_CHANNEL_RING:
      SetChannelRing(*audio, message);
      return;
    default:
      return;
  }
}

}  // namespace

// Unknown types are traced before the pointers are checked, so they are traced even when the
// context or message is null.
void MessageDispatch(void* dispatchContext, uint32_t type, DispatchMessage* message) {
  if (!IsKnownType(type)) {
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "No address in MessageDisPatch %i\n", static_cast<int>(type));
    return;
  }
  if (dispatchContext == nullptr || message == nullptr) return;
  // The control lock cannot be taken above APC level, so this check must come before it.
  if (KeGetCurrentIrql() > APC_LEVEL) {
    if (AnswerConstant(type, *message)) return;
    if (type == MSG_SET_STREAM_FORMAT) message->m6 = STATUS_INVALID_DEVICE_REQUEST;
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "MessageDispatch %u needs passive level\n", type);
    return;
  }
  FdoExtension& extension = *static_cast<FdoExtension*>(dispatchContext);
  // The lock is held across both the removal-state read and all of Dispatch, so extension.audio
  // cannot change between being looked up and being used.
  ControlLockScope serialised(extension);
  Dispatch(extension.audio, LoadPnpState(extension) == PnpState::SurpriseRemoved, type, *message);
}
