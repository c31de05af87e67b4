/*
 * Forwards each kernel device broadcast, numbered in arrival order, to every service channel
 * registered through add. add and forward share mutex_, so the number add returns is the last
 * broadcast that the new channel will not receive.
 */
#include "platform/ipc/broadcast_hub.h"

#include <algorithm>

BroadcastHub::BroadcastHub()
    : subscription_(KiSubscribeDeviceBroadcasts([this](const DeviceBroadcast& broadcast) { forward(broadcast); })) {}

BroadcastHub::~BroadcastHub() { KiUnsubscribeDeviceBroadcasts(subscription_); }

uint64_t BroadcastHub::add(ServerSession& session) {
  std::shared_ptr<ServiceChannel> service = session.service();
  std::lock_guard lock(mutex_);
  if (service != nullptr) {
    const bool known = std::any_of(channels_.begin(), channels_.end(), [&](const std::weak_ptr<ServiceChannel>& entry) {
      return entry.lock() == service;
    });
    if (!known) channels_.push_back(service);
  }
  return sequence_;
}

void BroadcastHub::forward(const DeviceBroadcast& broadcast) {
  std::lock_guard lock(mutex_);
  const uint64_t sequence = ++sequence_;
  // Channels whose connection is gone are pruned here, on the next broadcast, and not in add.
  std::erase_if(channels_, [](const std::weak_ptr<ServiceChannel>& channel) { return channel.expired(); });
  for (const std::weak_ptr<ServiceChannel>& entry : channels_) {
    if (std::shared_ptr<ServiceChannel> service = entry.lock()) service->postBroadcast(broadcast, sequence);
  }
}
