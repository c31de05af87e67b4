/*
 * Tests how a shared buffer record translates user addresses into kernel memory. Also tests that
 * ClientBuffers teardown takes back a client's shared buffer, the ring installed from it and both
 * status block mappings without any port call. The fixture starts a DeviceState with default
 * settings before each test. It tears the buffers down before the state, because the mappings must
 * be gone before the block is freed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "driver/buffers/client_buffers.h"
#include "driver/state/tests/recording_ports.h"
#include "formats/asio_channel_ring.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

TEST(SharedBufferRecord, TranslatesOnlyRangesThatLieWhollyInsideTheBuffer) {
  alignas(8) uint8_t memory[0x100];
  const uint64_t base = 0x7000'0000'0000;
  // A 0x100-byte buffer seen by the user at base; a range translates only if it starts at or after
  // base and ends at or before base + 0x100.
  const SharedBufferRecord record{nullptr, memory, base, sizeof memory, 1};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t address;
    size_t length;
    uint8_t* expected;
  };
  // Worked edges: base + 0xD8 with 40 bytes ends exactly at base + 0x100 and translates, while
  // base + 0xD9 ends at base + 0x101 and is refused.
  const Case cases[] = {
      {base, 1, memory},
      {base + 0x100 - 40, 40, memory + 0x100 - 40},
      {base + 0x100 - 39, 40, nullptr},  // runs one byte past the end
      {base + 0x100, 1, nullptr},
      {base - 1, 1, nullptr},
      {base, 0x101, nullptr},
      {kMax, 40, nullptr},  // an offset that would wrap
      {0, 1, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(record.UserToKernel(c.address, c.length), c.expected) << std::hex << c.address;
  EXPECT_EQ(SharedBufferRecord{}.UserToKernel(base), nullptr) << "an empty slot translates nothing";
}

class ClientBuffersTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    ports.state = &state;
    ASSERT_EQ(state.Start(MixerSettings::defaults()), STATUS_SUCCESS);
    // Drops the calls made while starting, so ports.log holds only what the test itself causes.
    ports.forget();
    markEndOfSetUp();
  }
  void TearDown() override {
    buffers.Teardown();
    state.Teardown();
    PoolCheckedTest::TearDown();
  }

  RecordingPorts ports;
  DeviceState state{ports.ports()};
  ClientBuffers buffers{state, ports};
  std::shared_ptr<LocalProcess> client = std::make_shared<LocalProcess>();
};

TEST_F(ClientBuffersTest, TeardownTakesBackEverythingAClientLeftWithoutTouchingStreaming) {
  {
    CurrentProcessScope inClient{client};
    uint64_t address = 0;
    // Slot 3, sized for one channel ring; the user address it gets is written into `address` and
    // later handed to InstallClientRing.
    ASSERT_EQ(buffers.MapSharedBuffer(nullptr, kChannelRingSlotBytes, 3, reinterpret_cast<uint64_t>(&address)), STATUS_SUCCESS);
    const SharedBufferRecord* record = buffers.FindSharedBuffer(client.get(), 3);
    ASSERT_TRUE(Ring::initShared(*reinterpret_cast<RingHeader*>(record->kernel), kChannelRingHeaderBytes,
                                 kChannelRingCapacity, kChannelRingElementBytes));
    ASSERT_EQ(buffers.InstallClientRing(DIRECTION_PLAYBACK, 1, 3, address), STATUS_SUCCESS);
    StatusBlockMappingAnswer answer;
    ASSERT_EQ(buffers.MapStatusBlock(nullptr, StatusMappingSlot::Client, &answer), STATUS_SUCCESS);
    ASSERT_EQ(buffers.MapStatusBlock(nullptr, StatusMappingSlot::Panel, &answer), STATUS_SUCCESS);
  }
  ports.streaming = false;  // teardown runs after the engine stopped
  ASSERT_TRUE(state.rings().SharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 1)));

  // Outside any request, as Plug and Play runs it.
  buffers.Teardown();

  EXPECT_FALSE(state.rings().SharedRing(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 1)));
  EXPECT_EQ(buffers.sharedBufferCount(), 0u);
  EXPECT_FALSE(buffers.statusBlockMapped(client.get(), StatusMappingSlot::Client));
  EXPECT_FALSE(buffers.statusBlockMapped(client.get(), StatusMappingSlot::Panel));
  // An empty log shows the teardown made no port call, streaming included.
  EXPECT_EQ(ports.log, std::vector<std::string>{});
  expectNoSharedPagesLeft();
  expectNoBlocksTagged(KiPoolTag("Mdl "));
  // The status block can go now: no process sees it any more.
  state.Teardown();
}

TEST_F(ClientBuffersTest, TheStatusBlockCannotBeMappedBeforeItExists) {
  // Freeing the state's storage removes the status block, so the map request must fail and leave
  // the pre-filled answer untouched.
  state.Teardown();
  CurrentProcessScope inClient{client};
  StatusBlockMappingAnswer answer{0x1234, 7};
  EXPECT_EQ(buffers.MapStatusBlock(nullptr, StatusMappingSlot::Client, &answer), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(answer.userAddress, 0x1234u);
  EXPECT_EQ(answer.mappingHandle, 7u);
}

}  // namespace
