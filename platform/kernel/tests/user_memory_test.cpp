/*
 * Tests KiCopyFromUser and KiCopyToUser against user addresses of the current process. The fixture
 * maps three pages, makes the middle one read-only and unmaps the last, so each test has a
 * writable page, a readable page and a hole next to one another. CurrentProcessScope makes the
 * fixture's LocalProcess current. The tests cover reads from mapped ranges, writes only into
 * writable ones, all-or-nothing writes, requests with no current process and copies at a raised
 * IRQL.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/kernel/local_process.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/user_memory.h"

namespace {

constexpr size_t kPage = 4096;

uint64_t addressOf(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// User memory laid out as: a writable page, a read-only page, a hole where a page was unmapped.
class UserMemoryTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    void* region = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    writable = static_cast<uint8_t*>(region);
    readOnly = writable + kPage;
    hole = writable + 2 * kPage;
    // Both remaining pages are filled before the protection changes, so a test can check for 0x11
    // to see whether a write got through.
    std::memset(writable, 0x11, 2 * kPage);
    ASSERT_EQ(mprotect(readOnly, kPage, PROT_READ), 0);
    ASSERT_EQ(munmap(hole, kPage), 0);
  }
  void TearDown() override {
    munmap(writable, 2 * kPage);
    PoolCheckedTest::TearDown();
  }

  std::shared_ptr<LocalProcess> process = std::make_shared<LocalProcess>();
  CurrentProcessScope scope{process};
  uint8_t* writable = nullptr;
  uint8_t* readOnly = nullptr;
  uint8_t* hole = nullptr;
};

TEST_F(UserMemoryTest, CopiesGoodMemoryBothWays) {
  const char message[] = "settings";
  ASSERT_EQ(KiCopyToUser(addressOf(writable + 100), message, sizeof message), STATUS_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(writable + 100), "settings");
  char back[sizeof message] = {};
  ASSERT_EQ(KiCopyFromUser(back, addressOf(writable + 100), sizeof message), STATUS_SUCCESS);
  EXPECT_STREQ(back, "settings");
  uint8_t fromReadOnly = 0;
  // A read that touches only the last byte of the read-only page succeeds.
  EXPECT_EQ(KiCopyFromUser(&fromReadOnly, addressOf(readOnly + kPage - 1), 1), STATUS_SUCCESS);
  EXPECT_EQ(fromReadOnly, 0x11);
}

TEST_F(UserMemoryTest, BadRangesFailCleanly) {
  void* poolBlock = ExAllocatePoolWithTag(NonPagedPoolNx, 64, KiPoolTag("TstU"));
  ASSERT_NE(poolBlock, nullptr);
  const struct {
    const char* name;
    uint64_t address;
    size_t bytes;
    bool readFails;
  } cases[] = {
      {"unmapped page", addressOf(hole), 8, true},
      {"straddles the end of a mapping", addressOf(readOnly + kPage - 4), 8, true},
      {"read-only page", addressOf(readOnly), 8, false},
      {"null", 0, 4, true},
      {"wraps around", UINT64_MAX - 3, 8, true},
      {"kernel pool", addressOf(poolBlock), 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[8] = {};
    // The straddling row starts 4 bytes before the hole and asks for 8, so half the range is
    // unmapped and the whole read fails.
    const NTSTATUS read = KiCopyFromUser(buffer, c.address, c.bytes);
    if (c.readFails) {
      EXPECT_EQ(read, STATUS_ACCESS_VIOLATION);
    } else {
      EXPECT_EQ(read, STATUS_SUCCESS);
    }
    // Writes fail in every row, including the read-only page, which is readable but not writable.
    EXPECT_EQ(KiCopyToUser(c.address, buffer, c.bytes), STATUS_ACCESS_VIOLATION);
  }
  EXPECT_EQ(readOnly[0], 0x11);
  ExFreePoolWithTag(poolBlock, KiPoolTag("TstU"));
}

// A refused answer must not leave half of itself behind: the whole range is checked first.
TEST_F(UserMemoryTest, AWriteThatCannotBeWholeWritesNothing) {
  // Only the first byte is 0xAB and the rest are zero, so every byte differs from the 0x11 fill.
  const uint8_t answer[64] = {0xAB};
  const struct {
    const char* name;
    uint8_t* start;
  } cases[] = {
      {"runs into a read-only page", readOnly - 8},
      {"runs into a hole", hole - 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start lies 8 bytes before a page that cannot be written, so 8 of the 64 bytes would fit
    // and 56 would not.
    EXPECT_EQ(KiCopyToUser(addressOf(c.start), answer, sizeof answer), STATUS_ACCESS_VIOLATION);
  }
  for (size_t i = 0; i < 2 * kPage; ++i) ASSERT_EQ(writable[i], 0x11) << "byte " << i;
}

TEST_F(UserMemoryTest, ZeroBytesSucceedAnywhere) {
  EXPECT_EQ(KiCopyFromUser(nullptr, addressOf(hole), 0), STATUS_SUCCESS);
  EXPECT_EQ(KiCopyToUser(0, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(UserMemoryTest, WithoutAProcessContextEverythingIsRefused) {
  // A null scope leaves no process current while it lives. Even a zero-byte copy is refused then,
  // unlike in ZeroBytesSucceedAnywhere.
  CurrentProcessScope noProcess{nullptr};
  uint8_t buffer[8] = {};
  EXPECT_EQ(KiCopyFromUser(buffer, addressOf(writable), sizeof buffer), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(KiCopyToUser(addressOf(writable), buffer, sizeof buffer), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(KiCopyToUser(addressOf(writable), buffer, 0), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(writable[0], 0x11);
}

TEST_F(UserMemoryTest, RequestScopesNestAndEachProcessHasItsOwnId) {
  EXPECT_EQ(PsGetCurrentProcess(), process.get());
  auto panel = std::make_shared<LocalProcess>();
  EXPECT_NE(panel->id(), process->id());
  {
    CurrentProcessScope inner{panel};
    EXPECT_EQ(IoGetCurrentProcess(), panel.get());
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(panel->id())));
  }
  EXPECT_EQ(PsGetCurrentProcess(), process.get());
  // The scope applies only to the thread that created it, so a new thread starts with no current
  // process.
  std::thread([] { EXPECT_EQ(PsGetCurrentProcess(), nullptr) << "another thread is in no request"; }).join();
}

TEST_F(UserMemoryTest, TouchingUserMemoryAtDispatchLevelIsABugCheck) {
  uint8_t buffer[8] = {};
  const auto atDispatch = [](auto copy) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    copy();
  };
  // Each copy must end the process with a bug check message rather than return. EXPECT_DEATH runs
  // it in a child process, so the raised IRQL does not carry over into later tests.
  EXPECT_DEATH(atDispatch([&] { KiCopyFromUser(buffer, addressOf(writable), 8); }), "BUG CHECK 0x0000000A ");
  EXPECT_DEATH(atDispatch([&] { KiCopyToUser(addressOf(writable), buffer, 8); }), "BUG CHECK 0x0000000A ");
}

}  // namespace
