#pragma once
// A rate change as a client program makes it, through the device access library in `client`.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "devaccess/device_list.h"
#include "platform/ipc/in_process_transport.h"
#include "platform/kernel/local_process.h"

inline void ChangeRateAsClient(const std::shared_ptr<LocalProcess>& client, uint32_t from, uint32_t to) {
  auto transport = std::make_shared<InProcessTransport>(client);
  KernelTransportScope useTransport{transport};
  DeviceList list;
  ASSERT_EQ(list.ensureDiscovered(), 1);
  list.select(0);
  EXPECT_TRUE(list.setSampleRateFromClient(from, to));
  list.closeAll();
}
