#include "platform/kernel/device_broadcast.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/irql.h"

namespace {

struct Listener {
  DeviceBroadcastSubscription subscription;
  DeviceBroadcastListener call;
  bool active;
};

struct Broadcasts {
  // Held while listeners run, so unsubscribing waits for a delivery in progress; recursive so a
  // listener may unsubscribe (itself or another) from inside its call.
  std::recursive_mutex lock;
  std::vector<std::shared_ptr<Listener>> listeners;
  DeviceBroadcastSubscription nextSubscription = 1;
};

Broadcasts& broadcasts() {
  static auto* instance = new Broadcasts;
  return *instance;
}

}  // namespace

DeviceBroadcastSubscription KiSubscribeDeviceBroadcasts(DeviceBroadcastListener listener) {
  PAGED_CODE();
  Broadcasts& all = broadcasts();
  std::lock_guard guard(all.lock);
  const DeviceBroadcastSubscription subscription = all.nextSubscription++;
  all.listeners.push_back(std::make_shared<Listener>(Listener{subscription, std::move(listener), true}));
  return subscription;
}

void KiUnsubscribeDeviceBroadcasts(DeviceBroadcastSubscription subscription) {
  PAGED_CODE();
  Broadcasts& all = broadcasts();
  std::lock_guard guard(all.lock);
  std::erase_if(all.listeners, [&](const std::shared_ptr<Listener>& listener) {
    if (listener->subscription != subscription) return false;
    listener->active = false;
    return true;
  });
}

void KiBroadcastDeviceChange(const DeviceBroadcast& broadcast) {
  PAGED_CODE();
  Broadcasts& all = broadcasts();
  std::lock_guard guard(all.lock);
  // A copy, since a listener may change the list; one removed meanwhile is skipped.
  const std::vector<std::shared_ptr<Listener>> listeners = all.listeners;
  for (const std::shared_ptr<Listener>& listener : listeners) {
    if (listener->active) listener->call(broadcast);
  }
}
