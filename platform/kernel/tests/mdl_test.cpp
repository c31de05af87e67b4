#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/kernel/arena.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr ULONG kTag = KiPoolTag("TstM");
constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

bool readableInThisProcess(uint64_t address) {
  uint8_t byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// A 60-byte pool block (a status block, say) described by an MDL, inside one request of a process.
class MdlTest : public PoolCheckedTest {
 public:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTag));
    ASSERT_NE(block, nullptr);
    mdl = IoAllocateMdl(block, 60, false, false, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  void TearDown() override {
    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, kTag);
    PoolCheckedTest::TearDown();
  }

  uint8_t* mapToUser(PMDL descriptor) {
    return static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(descriptor, UserMode, MmCached, nullptr, false, NormalPagePriority | MdlMappingNoExecute));
  }

  std::shared_ptr<LocalProcess> process = std::make_shared<LocalProcess>();
  CurrentProcessScope scope{process};
  uint8_t* block = nullptr;
  PMDL mdl = nullptr;
};

TEST_F(MdlTest, DescribesTheBlockAndMapsItUnchangedForKernelMode) {
  EXPECT_EQ(MmGetMdlByteCount(mdl), 60u);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), block);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), block);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, false, NormalPagePriority), block);
  MmUnmapLockedPages(block, mdl);
  EXPECT_EQ(pool_hooks::outstanding(kMdlTag).blocks, 1u) << "descriptors live in pool";
}

TEST_F(MdlTest, UserMappingShowsTheSameBytesAtAnotherAddressUntilUnmapped) {
  std::memcpy(block, "kernel wrote", 13);
  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, block);
  EXPECT_EQ(std::memcmp(user, "kernel wrote", 13), 0);
  std::memcpy(user + 20, "user wrote", 11);
  EXPECT_EQ(std::memcmp(block + 20, "user wrote", 11), 0);

  MmUnmapLockedPages(user, mdl);
  EXPECT_FALSE(readableInThisProcess(reinterpret_cast<uint64_t>(user)));
  EXPECT_TRUE(readableInThisProcess(reinterpret_cast<uint64_t>(block)));
}

TEST_F(MdlTest, ARangeInsideAPageKeepsItsOffsetInTheUserMapping) {
  block[100] = 0x42;
  PMDL inner = IoAllocateMdl(block + 100, 50, false, false, nullptr);
  ASSERT_NE(inner, nullptr);
  MmBuildMdlForNonPagedPool(inner);
  uint8_t* user = mapToUser(inner);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % NonPagedArena::kPageSize, 100u);
  EXPECT_EQ(*user, 0x42);
  MmUnmapLockedPages(user, inner);
  IoFreeMdl(inner);
}

// The unmap of a status block happens when the device goes, on a thread in no request at all.
TEST_F(MdlTest, UnmapReachesTheProcessThatGotTheMappingFromAnyContext) {
  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  {
    CurrentProcessScope otherRequest{std::make_shared<LocalProcess>()};
    MmUnmapLockedPages(user, mdl);
  }
  EXPECT_FALSE(readableInThisProcess(reinterpret_cast<uint64_t>(user)));
}

TEST_F(MdlTest, UserMappingFailsWithNullAndLeavesNothingMapped) {
  {
    CurrentProcessScope noProcess{nullptr};
    EXPECT_EQ(mapToUser(mdl), nullptr) << "no process context";
  }
  process->failMappings(true);
  EXPECT_EQ(mapToUser(mdl), nullptr) << "the process cannot map";
  process->failMappings(false);

  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(mapToUser(mdl), nullptr) << "already mapped";
  MmUnmapLockedPages(user, mdl);
  // TearDown frees the block: a bug check if any failed attempt had left its pages counted.
}

TEST_F(MdlTest, OnlyArenaMemoryCanBeDescribed) {
  uint8_t stack[64];
  EXPECT_EQ(IoAllocateMdl(stack, sizeof stack, false, false, nullptr), nullptr);
  EXPECT_EQ(IoAllocateMdl(block, 0, false, false, nullptr), nullptr);
  const NonPagedArena& arena = KiNonPagedArena();
  void* lastByte = static_cast<uint8_t*>(arena.addressAt(0)) + arena.capacity() - 1;
  EXPECT_EQ(IoAllocateMdl(lastByte, 2, false, false, nullptr), nullptr);
  pool_hooks::failTag(kMdlTag);
  EXPECT_EQ(IoAllocateMdl(block, 60, false, false, nullptr), nullptr);
}

struct MappingMisuse {
  const char* name;
  std::function<void(MdlTest&)> misuse;
  const char* bugCheck;
};

// Each misuse would leave kernel pages visible to a process, or unmap something else.
const MappingMisuse kMappingMisuses[] = {
    {"FreeBlockWhileMapped",
     [](MdlTest& t) {
       t.mapToUser(t.mdl);
       ExFreePoolWithTag(t.block, kTag);
     },
     "BUG CHECK 0x0000001A .*\\(0x2, "},
    {"FreeMdlWhileMapped",
     [](MdlTest& t) {
       t.mapToUser(t.mdl);
       IoFreeMdl(t.mdl);
     },
     "BUG CHECK 0x0000001A .*\\(0x3, "},
    {"UnmapAnotherAddress",
     [](MdlTest& t) {
       uint8_t* user = t.mapToUser(t.mdl);
       MmUnmapLockedPages(user + 4096, t.mdl);
     },
     "BUG CHECK 0x0000001A .*\\(0x4, "},
    {"MapUnbuiltMdl",
     [](MdlTest& t) {
       PMDL unbuilt = IoAllocateMdl(t.block, 60, false, false, nullptr);
       t.mapToUser(unbuilt);
     },
     "BUG CHECK 0x0000001A .*\\(0x5, "},
    {"MapToUserAtDispatch",
     [](MdlTest& t) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       t.mapToUser(t.mdl);
     },
     "BUG CHECK 0x0000000A "},
};

TEST_F(MdlTest, MisuseIsABugCheck) {
  for (const MappingMisuse& misuse : kMappingMisuses) {
    SCOPED_TRACE(misuse.name);
    EXPECT_DEATH(misuse.misuse(*this), misuse.bugCheck);
  }
}

}  // namespace
