/*
 * Tests how kernel memory descriptors are built over shared pages and mapped into kernel and user
 * address space. Each MdlTest fixture allocates one 60-byte run of shared pages, takes its system
 * address, and describes that address with a second descriptor that the tests map, unmap and
 * misuse. TearDown releases both descriptors in reverse order. User mappings go through the
 * current process that a CurrentProcessScope installs: either a LocalProcess, or a
 * RecordingProcess that keeps the memory file it is asked to map. A user mapping must be undone
 * with MmUnmapLockedPages before its descriptor or pages are freed, and the misuse table checks
 * that the other orders end in a bug check.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/arena.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/shared_pages.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

// Tag for the ordinary pool block in the pool-memory test, kept apart from the descriptor tag so
// the checked pool can tell the two apart.
constexpr ULONG kTag = KiPoolTag("TstM");
// Tag the descriptors are counted under. Failing it with pool_hooks::failTag makes both
// IoAllocateMdl and MmAllocatePagesForMdlEx fail.
constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

// Probes one byte through process_vm_readv on our own pid. An unmapped address makes the call fail
// instead of faulting the test, so it answers whether a mapping is still present.
bool readableInThisProcess(uint64_t address) {
  uint8_t byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// A 60-byte block of shared pages (a status block, say) described by an MDL of its own, as a
// driver maps it, inside one request of a process.
class MdlTest : public PoolCheckedTest {
 public:
  // The pages are requested with MM_ALLOCATE_FULLY_REQUIRED, so a partial allocation fails instead
  // of handing back fewer than 60 bytes. The block's own descriptor must be built with
  // MmBuildMdlForNonPagedPool before it can be mapped; the MapUnbuiltMdl misuse shows what an
  // unbuilt one does.
  void SetUp() override {
    PoolCheckedTest::SetUp();
    pages = MmAllocatePagesForMdlEx({}, {}, {}, 60, MmCached, MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(pages, nullptr);
    block = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(pages, NormalPagePriority));
    mdl = IoAllocateMdl(block, 60, false, false, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  // The order matters: the block's descriptor goes first, then the pages, then the descriptor the
  // page allocation returned, which MmFreePagesFromMdl leaves in pool. Every test must already
  // have unmapped its user mappings, because freeing mapped pages or descriptors is a bug check.
  void TearDown() override {
    IoFreeMdl(mdl);
    MmFreePagesFromMdl(pages);
    ExFreePool(pages);
    PoolCheckedTest::TearDown();
  }

  // With BugCheckOnFailure false and no requested address, a refused mapping returns nullptr. The
  // failure tests depend on that instead of a bug check.
  uint8_t* mapToUser(PMDL descriptor) {
    return static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(descriptor, UserMode, MmCached, nullptr, false, NormalPagePriority | MdlMappingNoExecute));
  }

  // scope is declared after process, so it is constructed after it and destroyed before it. This
  // makes the process current for the whole test.
  std::shared_ptr<LocalProcess> process = std::make_shared<LocalProcess>();
  CurrentProcessScope scope{process};
  PMDL pages = nullptr;
  uint8_t* block = nullptr;
  PMDL mdl = nullptr;
};

// Keeps a copy of each memory file it is given, as a client process would hold it.
class RecordingProcess final : public UserProcess {
 public:
  // Closes the duplicates taken in mapPages, which the process owns beyond the call.
  ~RecordingProcess() override {
    for (int fd : received) close(fd);
  }
  uint32_t id() const override { return 7; }
  // Only the mapping path is exercised here, so direct memory access is refused.
  NTSTATUS readMemory(uint64_t, void*, size_t) override { return STATUS_ACCESS_VIOLATION; }
  NTSTATUS writeMemory(uint64_t, const void*, size_t) override { return STATUS_ACCESS_VIOLATION; }
  // Duplicates the descriptor before mapping so the test can still inspect the file after the
  // caller closes its own copy. An mmap failure becomes address 0.
  uint64_t mapPages(int fd, uint64_t offset, size_t bytes) override {
    received.push_back(dup(fd));
    void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return address == MAP_FAILED ? 0 : reinterpret_cast<uint64_t>(address);
  }
  NTSTATUS unmapPages(uint64_t userAddress, size_t bytes) override {
    munmap(reinterpret_cast<void*>(userAddress), bytes);
    return STATUS_SUCCESS;
  }
  NTSTATUS resolveHandle(HANDLE, ResolvedUserHandle*) override { return STATUS_INVALID_HANDLE; }

  std::vector<int> received;
};

// A kernel-mode mapping of nonpaged memory gives back the block's own address, and unmapping it
// leaves the block usable.
TEST_F(MdlTest, DescribesTheBlockAndMapsItUnchangedForKernelMode) {
  EXPECT_EQ(MmGetMdlByteCount(mdl), 60u);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), block);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), block);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, false, NormalPagePriority), block);
  MmUnmapLockedPages(block, mdl);
  // The block's descriptor and the one from MmAllocatePagesForMdlEx make two blocks under kMdlTag.
  EXPECT_EQ(pool_hooks::outstanding(kMdlTag).blocks, 2u) << "descriptors (the pages' and the block's) live in pool";
}

// Writes go both ways through the shared pages: the user address differs from block but shows the
// kernel's 13 bytes, and bytes written at user + 20 appear at block + 20.
TEST_F(MdlTest, UserMappingShowsTheSameBytesAtAnotherAddressUntilUnmapped) {
  std::memcpy(block, "kernel wrote", 13);
  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, block);
  EXPECT_EQ(std::memcmp(user, "kernel wrote", 13), 0);
  std::memcpy(user + 20, "user wrote", 11);
  EXPECT_EQ(std::memcmp(block + 20, "user wrote", 11), 0);

  // After the unmap only the user view is gone, and the kernel address stays readable.
  MmUnmapLockedPages(user, mdl);
  EXPECT_FALSE(readableInThisProcess(reinterpret_cast<uint64_t>(user)));
  EXPECT_TRUE(readableInThisProcess(reinterpret_cast<uint64_t>(block)));
}

// A descriptor that starts 100 bytes into the page maps to a user address whose offset in the page
// is also 100. So *user reads the 0x42 stored at block[100].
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
  // The mapping is made in the fixture's process, and the unmap below runs while a different
  // process is current.
  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  {
    CurrentProcessScope otherRequest{std::make_shared<LocalProcess>()};
    MmUnmapLockedPages(user, mdl);
  }
  // The unmap went to the process that got the mapping, not to the one current at unmap time.
  EXPECT_FALSE(readableInThisProcess(reinterpret_cast<uint64_t>(user)));
}

// Three refusals: no current process, a process whose mappings fail, and a second user mapping of
// a descriptor that is already mapped. Each one returns nullptr.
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
  // TearDown frees the pages: a bug check if any failed attempt had left them counted.
}

TEST_F(MdlTest, OnlyKernelMemoryCanBeDescribed) {
  uint8_t stack[64];
  // A stack address lies outside the kernel arena, so it cannot be described.
  EXPECT_EQ(IoAllocateMdl(stack, sizeof stack, false, false, nullptr), nullptr);
  EXPECT_EQ(IoAllocateMdl(block, 0, false, false, nullptr), nullptr);
  // The 60 bytes occupy one page. Starting 8 bytes before that page's end with 16 bytes runs 8
  // bytes beyond it.
  EXPECT_EQ(IoAllocateMdl(block + NonPagedArena::kPageSize - 8, 16, false, false, nullptr), nullptr)
      << "past the end of the shared pages";
  const NonPagedArena& arena = KiNonPagedArena();
  // lastByte is the arena's final byte, so a length of 2 reaches one byte past the arena's
  // capacity.
  void* lastByte = static_cast<uint8_t*>(arena.addressAt(0)) + arena.capacity() - 1;
  EXPECT_EQ(IoAllocateMdl(lastByte, 2, false, false, nullptr), nullptr);
  pool_hooks::failTag(kMdlTag);
  EXPECT_EQ(IoAllocateMdl(block, 60, false, false, nullptr), nullptr);
  // The descriptor of a page allocation comes from pool under the failed tag, so the allocation
  // fails as a whole.
  EXPECT_EQ(MmAllocatePagesForMdlEx({}, {}, {}, 60, MmCached, 0), nullptr) << "its descriptor lives in pool";
}

TEST_F(MdlTest, PoolMemoryIsNeverMappedIntoAProcess) {
  // An ordinary pool block can be described and built, but a user mapping of it is refused without
  // reaching the process, so its mapping count stays 0.
  auto* poolBlock = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTag));
  PMDL poolMdl = IoAllocateMdl(poolBlock, 60, false, false, nullptr);
  ASSERT_NE(poolMdl, nullptr);
  MmBuildMdlForNonPagedPool(poolMdl);
  EXPECT_EQ(mapToUser(poolMdl), nullptr);
  EXPECT_EQ(process->mappings(), 0u);
  IoFreeMdl(poolMdl);
  ExFreePoolWithTag(poolBlock, kTag);
}

// A client process may do anything with what it receives: it reaches the block's page, which
// the kernel sees, and nothing more, and it cannot shrink the file under the kernel.
TEST_F(MdlTest, WhatAProcessReceivesIsTheBlocksOwnPageAndNothingElse) {
  // The recording process becomes current for this test, so the mapping hands it the memory file
  // that backs the block.
  auto client = std::make_shared<RecordingProcess>();
  CurrentProcessScope clientRequest{client};
  uint8_t* user = mapToUser(mdl);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(client->received.size(), 1u);
  const int file = client->received[0];

  struct stat status {};
  ASSERT_EQ(fstat(file, &status), 0);
  // The file is exactly one page long, the page holding the 60-byte block, so a client cannot
  // reach neighbouring kernel pages through it.
  EXPECT_EQ(status.st_size, static_cast<off_t>(NonPagedArena::kPageSize)) << "one page: the block's";
  const char written[] = "through the file";
  // sizeof written counts the terminating NUL, so 17 bytes go in at file offset 8 and must show at
  // block + 8.
  ASSERT_EQ(pwrite(file, written, sizeof written, 8), static_cast<ssize_t>(sizeof written));
  EXPECT_EQ(std::memcmp(block + 8, written, sizeof written), 0);
  EXPECT_NE(ftruncate(file, 0), 0) << "sealed against shrinking";
  EXPECT_NE(ftruncate(file, 1 << 20), 0) << "and growing";
  // F_SEAL_SEAL forbids adding or removing seals, so the shrink and grow seals tested above cannot
  // be lifted by the client.
  EXPECT_NE(fcntl(file, F_GET_SEALS) & F_SEAL_SEAL, 0) << "for good";
  MmUnmapLockedPages(user, mdl);
}

// One row of the misuse table: a label for the trace, the action run on the fixture, and a regex
// for the bug-check text it must print.
struct MappingMisuse {
  const char* name;
  std::function<void(MdlTest&)> misuse;
  const char* bugCheck;
};

// Each misuse would leave kernel pages visible to a process, or unmap something else.
const MappingMisuse kMappingMisuses[] = {
    {"FreePagesWhileMapped",
     [](MdlTest& t) {
       // The mapping is left in place, so the pages are freed while a process can still see them.
       t.mapToUser(t.mdl);
       MmFreePagesFromMdl(t.pages);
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
       // Unmapping one byte past the mapped address names an address the descriptor did not map.
       MmUnmapLockedPages(user + 1, t.mdl);
     },
     "BUG CHECK 0x0000001A .*\\(0x4, "},
    {"MapUnbuiltMdl",
     [](MdlTest& t) {
       // This descriptor never goes through MmBuildMdlForNonPagedPool before the mapping attempt.
       PMDL unbuilt = IoAllocateMdl(t.block, 60, false, false, nullptr);
       t.mapToUser(unbuilt);
     },
     "BUG CHECK 0x0000001A .*\\(0x5, "},
    {"MapToUserAtDispatch",
     [](MdlTest& t) {
       KIRQL old;
       // A user mapping is attempted with the level raised to DISPATCH_LEVEL.
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       t.mapToUser(t.mdl);
     },
     "BUG CHECK 0x0000000A "},
};

TEST_F(MdlTest, MisuseIsABugCheck) {
  for (const MappingMisuse& misuse : kMappingMisuses) {
    SCOPED_TRACE(misuse.name);
    // Each death test runs the misuse in a child process, so the fixture's pages and mappings in
    // this process stay intact for TearDown. The regexes for the first four rows match the same
    // code and tell the rows apart by the first bug-check argument, 0x2 to 0x5.
    EXPECT_DEATH(misuse.misuse(*this), misuse.bugCheck);
  }
}

}  // namespace
