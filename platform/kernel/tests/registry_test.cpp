/*
 * Tests the driver registry key that IoOpenDeviceRegistryKey opens for a device named by instance
 * path, and the ZwSetValueKey, ZwQueryValueKey and ZwClose calls made on it. Each key is one file
 * in the registry folder, named from the instance path; a write replaces that file through a
 * temporary file, and a read decodes it against its checksum and its limits. RegistryTest names
 * device 0 of a two-device stack and installs a fresh RegistryFolder. At TearDown it checks that
 * no kernel handles are left open and, through PoolCheckedTest, that no pool blocks are left.
 * Helpers read and write raw files, and KeyFileBuilder makes files the registry's writer never
 * would, so decoding can be checked against damage and malformed content.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/registry_key_file.h"
#include "platform/kernel/registry_key_format.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/tests/registry_folder.h"

namespace {

// The instance path and the key file name it maps to: each backslash becomes '#' and ".driver.key"
// is appended.
constexpr char16_t kInstancePath[] = u"USB\\VID_1234&PID_5678\\0001";
constexpr char kKeyFileName[] = "USB#VID_1234&PID_5678#0001.driver.key";

// Repeatable bytes seed, seed + 7, seed + 14 and so on, wrapping at 256, so patterns made from
// different seeds differ from the first byte on.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + 7 * i);
  return data;
}

// The result points into text without copying it, so text must outlive it; Length and
// MaximumLength are both byte counts, two bytes per character.
UNICODE_STRING NameOf(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<WCHAR*>(text.data())};
}

// A missing or unreadable file gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies only the fixed part of the record, everything before Name, into the header struct.
KEY_VALUE_FULL_INFORMATION HeaderOf(const std::vector<uint8_t>& record) {
  KEY_VALUE_FULL_INFORMATION header{};
  std::memcpy(&header, record.data(), offsetof(KEY_VALUE_FULL_INFORMATION, Name));
  return header;
}

// The data as the header locates it: DataLength bytes starting at DataOffset.
std::vector<uint8_t> DataOf(const std::vector<uint8_t>& record) {
  const KEY_VALUE_FULL_INFORMATION header = HeaderOf(record);
  const auto begin = record.begin() + header.DataOffset;
  return std::vector<uint8_t>(begin, begin + header.DataLength);
}

// Builds key files byte by byte, so a test can hand the registry files its own writer never makes.
class KeyFileBuilder {
 public:
  // Four bytes of magic, by default the one the registry accepts.
  KeyFileBuilder& magic(const char* text = "PXRK") {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(text[i]));
    return *this;
  }
  // Little-endian: the lowest byte goes first.
  KeyFileBuilder& u32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  // UTF-16 little-endian, two bytes per character, with no terminator.
  KeyFileBuilder& name(const std::u16string& text) {
    for (char16_t c : text) {
      bytes_.push_back(static_cast<uint8_t>(c));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
    return *this;
  }
  KeyFileBuilder& raw(size_t count, uint8_t byte = 0x5A) {
    bytes_.insert(bytes_.end(), count, byte);
    return *this;
  }
  // A value with an ASCII name and `dataBytes` bytes of data.
  KeyFileBuilder& value(const std::u16string& text, uint32_t dataBytes) {
    // A value record: type, name length in bytes, data length, then the name and the data, which
    // is filled with 0x5A.
    return u32(REG_BINARY).u32(static_cast<uint32_t>(text.size() * 2)).u32(dataBytes).name(text).raw(dataBytes);
  }
  // Works on a copy, so the builder can still be extended; it appends KeyFileChecksum of all the
  // bytes so far as a trailing u32.
  std::vector<uint8_t> checksummed() const {
    KeyFileBuilder whole = *this;
    return whole.u32(KeyFileChecksum(bytes_)).bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

struct Query {
  NTSTATUS status;
  ULONG resultLength;
  std::vector<uint8_t> record;
};

// Filler for query buffers: a byte still equal to it was not written by ZwQueryValueKey.
constexpr uint8_t kUntouched = 0xEE;

// A PDO (device 0) named by instance path, with a function device on it (device 1), and a fresh
// registry folder.
class RegistryTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // TearDown compares the handle count with this one, so every test must close each key it
    // opens.
    handlesAtStart_ = KiOpenKernelHandleCount();
    // Naming the PDO is what gives it a driver key; TearDown forgets the name again.
    ASSERT_EQ(KiSetDeviceInstancePath(pdo(), kInstancePath), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Forgetting the name releases the device reference that naming took.
    KiForgetDeviceInstancePath(pdo());
    // A write failure a test injected but never triggered is cleared so that it cannot hit the
    // next test.
    registry_hooks::clearFailures();
    EXPECT_EQ(KiOpenKernelHandleCount(), handlesAtStart_) << "key handles left open";
    PoolCheckedTest::TearDown();
  }

  PDEVICE_OBJECT pdo() const { return stack.device(0); }
  std::string keyFile() const { return folder.file(kKeyFileName); }

  // Opens the driver key of the given device, the PDO by default; every handle it returns must be
  // closed with ZwClose.
  HANDLE Open(PDEVICE_OBJECT device = nullptr) {
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(device != nullptr ? device : pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL,
                                      &key),
              STATUS_SUCCESS);
    return key;
  }

  // As a driver does it: open, set, close.
  NTSTATUS Set(const std::u16string& name, ULONG type, std::vector<uint8_t> data, PDEVICE_OBJECT device = nullptr) {
    HANDLE key = Open(device);
    UNICODE_STRING valueName = NameOf(name);
    const NTSTATUS status = ZwSetValueKey(key, &valueName, 0, type, data.data(), static_cast<ULONG>(data.size()));
    // The key is closed before the status is returned, whether or not the set succeeded.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    return status;
  }

  // `length` bytes of buffer (none: a null buffer), filled with kUntouched, and 16 more that the
  // routine must never write.
  Query Get(const std::u16string& name, ULONG length = 4096, PDEVICE_OBJECT device = nullptr) {
    HANDLE key = Open(device);
    UNICODE_STRING valueName = NameOf(name);
    // The 16 extra bytes past length let the loop below catch any write beyond the buffer the
    // routine was told about.
    Query query{STATUS_UNSUCCESSFUL, 0, std::vector<uint8_t>(length + 16, kUntouched)};
    // A length of 0 passes a null buffer, the usual way to ask only for the size needed.
    query.status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation,
                                   length != 0 ? query.record.data() : nullptr, length, &query.resultLength);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    for (size_t i = length; i < query.record.size(); ++i) {
      EXPECT_EQ(query.record[i], kUntouched) << "byte " << i << " past a buffer of " << length;
    }
    return query;
  }

  RegistryFolder folder;
  DeviceStack stack{2};

 private:
  size_t handlesAtStart_ = 0;
};

TEST_F(RegistryTest, AValueComesBackAsFullInformation) {
  const std::vector<uint8_t> settings = Pattern(312, 1);
  ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, settings), STATUS_SUCCESS);
  ASSERT_EQ(Set(u"Other", REG_BINARY, Pattern(5, 9)), STATUS_SUCCESS);

  // The lookup ignores letter case, so the differently cased name finds the value; 408 bytes leave
  // room for the whole 360-byte record.
  Query query = Get(u"mixePELLOX100", 408);
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  // 48 bytes of header, name and padding, then 312 bytes of data.
  EXPECT_EQ(query.resultLength, 48u + 312u);
  const KEY_VALUE_FULL_INFORMATION header = HeaderOf(query.record);
  EXPECT_EQ(header.TitleIndex, 0u);
  EXPECT_EQ(header.Type, REG_DWORD);
  EXPECT_EQ(header.DataOffset, 48u) << "20-byte header and 26-byte name, aligned to 8";
  EXPECT_EQ(header.DataLength, 312u);
  EXPECT_EQ(header.NameLength, 26u);
  // The name is kept as it was first written, right after the 20-byte header, not as the query
  // spelled it.
  EXPECT_EQ(std::memcmp(query.record.data() + 20, u"MixePellox100", 26), 0) << "the name as it was written";
  // The two padding bytes between the end of the name at byte 46 and the data offset of 48 are
  // zero.
  EXPECT_EQ(query.record[46], 0);
  EXPECT_EQ(query.record[47], 0);
  EXPECT_EQ(DataOf(query.record), settings);

  // Replacing a value keeps its spelling and leaves the key's other values alone.
  ASSERT_EQ(Set(u"MIXEPELLOX100", REG_BINARY, Pattern(7, 3)), STATUS_SUCCESS);
  query = Get(u"MixePellox100");
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(query.record).Type, REG_BINARY);
  EXPECT_EQ(DataOf(query.record), Pattern(7, 3));
  EXPECT_EQ(std::memcmp(query.record.data() + 20, u"MixePellox100", 26), 0);
  query = Get(u"Other");
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  EXPECT_EQ(DataOf(query.record), Pattern(5, 9));

  // A prefix of a stored name does not find it.
  EXPECT_EQ(Get(u"MixePellox10").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, AKeyNothingWasWrittenToHasNoValues) {
  EXPECT_EQ(Get(u"MixePellox100").status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(keyFile())) << "opening and querying create nothing";
}

TEST_F(RegistryTest, ShortBuffersAreAnsweredAsWindowsAnswersThem) {
  // "Value" is 10 bytes of name, so the data starts at 32 and the record needs 132 bytes.
  ASSERT_EQ(Set(u"Value", REG_BINARY, Pattern(100, 4)), STATUS_SUCCESS);
  struct Case {
    ULONG length;
    NTSTATUS status;
    size_t written;  // bytes of the buffer the answer fills
  };
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0},    // the usual "how long is it" probe, with a null buffer
      {19, STATUS_BUFFER_TOO_SMALL, 0},   // no room for the header
      {20, STATUS_BUFFER_OVERFLOW, 20},   // the header only
      {26, STATUS_BUFFER_OVERFLOW, 26},   // the header and the first three characters
      {131, STATUS_BUFFER_OVERFLOW, 30},  // the name, but never partial data
      {132, STATUS_SUCCESS, 132},
  };
  for (const Case& c : cases) {
    const Query query = Get(u"Value", c.length);
    EXPECT_EQ(query.status, c.status) << "length " << c.length;
    // resultLength reports the full 132 bytes for every buffer length.
    EXPECT_EQ(query.resultLength, 132u) << "length " << c.length;
    // Bytes inside the buffer but past what the answer fills must stay untouched.
    for (size_t i = c.written; i < c.length; ++i) {
      ASSERT_EQ(query.record[i], kUntouched) << "byte " << i << " of a buffer of " << c.length;
    }
    if (c.written >= 20) {
      const KEY_VALUE_FULL_INFORMATION header = HeaderOf(query.record);
      EXPECT_EQ(header.DataOffset, 32u);
      EXPECT_EQ(header.DataLength, 100u);
      EXPECT_EQ(header.NameLength, 10u);
      // Only as much of the name as fits is compared: 6 bytes at a length of 26, all 10 from 30
      // on.
      EXPECT_EQ(std::memcmp(query.record.data() + 20, u"Value", std::min<size_t>(c.written - 20, 10)), 0);
    }
  }
}

TEST_F(RegistryTest, TheSameInstancePathFindsTheSameKeyAfterARestart) {
  ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 2)), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(keyFile()));

  // A new machine: new device objects, the same folder. Instance paths ignore letter case.
  KiForgetDeviceInstancePath(pdo());
  // Two new PDOs are made while the folder is unset, then the folder is set again: one PDO for the
  // same instance in other letter case, and one for a different instance.
  KiSetRegistryFolder("");
  DeviceStack replugged(1);
  DeviceStack other(1);
  KiSetRegistryFolder(folder.path());
  ASSERT_EQ(KiSetDeviceInstancePath(replugged.device(0), u"usb\\vid_1234&pid_5678\\0001"), STATUS_SUCCESS);
  ASSERT_EQ(KiSetDeviceInstancePath(other.device(0), u"USB\\VID_1234&PID_5678\\0002"), STATUS_SUCCESS);

  // The key is found by instance path alone, not by device object.
  const Query query = Get(u"MixePellox100", 4096, replugged.device(0));
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  EXPECT_EQ(DataOf(query.record), Pattern(312, 2));
  EXPECT_EQ(Get(u"MixePellox100", 4096, other.device(0)).status, STATUS_OBJECT_NAME_NOT_FOUND)
      << "another instance has its own key";

  // These stacks are not the fixture's, so their names are forgotten here to release the
  // references that naming took.
  KiForgetDeviceInstancePath(replugged.device(0));
  KiForgetDeviceInstancePath(other.device(0));
}

TEST_F(RegistryTest, AnInterruptedWriteLeavesTheOldValue) {
  struct Case {
    KeyWriteStep step;
    bool newValueInPlace;  // only a failure after the rename can leave the new value
  };
  const Case cases[] = {
      {KeyWriteStep::CreateTemporary, false}, {KeyWriteStep::WriteTemporary, false},
      {KeyWriteStep::SyncTemporary, false},   {KeyWriteStep::Rename, false},
      {KeyWriteStep::SyncFolder, true},
  };
  const std::vector<uint8_t> before = Pattern(312, 10);
  const std::vector<uint8_t> after = Pattern(312, 20);
  // Each case injects one failure at one step of the write: creating, writing or syncing the
  // temporary file, renaming it over the key, or syncing the folder.
  for (const Case& c : cases) {
    const int step = static_cast<int>(c.step);
    ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, before), STATUS_SUCCESS) << "step " << step;
    registry_hooks::failNextWriteAt(c.step);
    EXPECT_EQ(Set(u"MixePellox100", REG_DWORD, after), STATUS_REGISTRY_IO_FAILED) << "step " << step;

    const Query query = Get(u"MixePellox100");
    ASSERT_EQ(query.status, STATUS_SUCCESS) << "step " << step;
    EXPECT_EQ(DataOf(query.record), c.newValueInPlace ? after : before) << "step " << step;
    // Whichever step failed, no temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(keyFile() + ".tmp")) << "step " << step;

    // A write straight afterwards succeeds, so the failure hit one write only; the next case first
    // puts "before" back.
    ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, after), STATUS_SUCCESS) << "the failure was injected once";
  }
}

TEST_F(RegistryTest, ADamagedKeyFileGivesACleanStatus) {
  ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 5)), STATUS_SUCCESS);
  ASSERT_EQ(Set(u"Other", REG_BINARY, Pattern(3, 6)), STATUS_SUCCESS);
  const std::vector<uint8_t> good = ReadFile(keyFile());
  KeyContents contents;
  // Decoding the file the writer made is the baseline that the damaged copies are measured
  // against.
  ASSERT_EQ(DecodeKeyFile(good, &contents), KeyFileDecode::Decoded);

  // Every cut and every single flipped bit, through the decoder; then a few through the files.
  for (size_t length = 0; length < good.size(); ++length) {
    // Every prefix shorter than the whole file is Corrupt, the empty one included.
    ASSERT_EQ(DecodeKeyFile(std::span(good).first(length), &contents), KeyFileDecode::Corrupt)
        << "cut to " << length << " bytes";
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> damaged = good;
    // Flips one bit per byte, its position cycling with the byte index (byte 9 has bit 1 flipped),
    // and each flip must be caught.
    damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
    ASSERT_EQ(DecodeKeyFile(damaged, &contents), KeyFileDecode::Corrupt) << "bit flipped in byte " << at;
  }

  // Each damaged file is reported once, then kept aside beside the earlier ones, as it was.
  std::vector<RegistryEvent> events;
  // Only SetAside events are kept; each one names the key file and the name it was moved to.
  KiSetRegistryEventListener([&](const RegistryEvent& event) {
    if (event.kind == RegistryEventKind::SetAside) events.push_back(event);
  });
  const std::vector<size_t> lengths = {0, good.size() / 2, good.size() - 1};
  // Each damaged file is reported once as STATUS_REGISTRY_CORRUPT and then moved aside, so the
  // next query finds no file and reports an empty key.
  for (size_t length : lengths) {
    WriteFile(keyFile(), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(length)));
    EXPECT_EQ(Get(u"MixePellox100").status, STATUS_REGISTRY_CORRUPT) << "cut to " << length << " bytes";
    EXPECT_EQ(Get(u"MixePellox100").status, STATUS_OBJECT_NAME_NOT_FOUND) << "then an empty key";
  }
  // A directory, and then a link to a file that does not exist, standing where the key file should
  // be, are both corrupt too and are moved aside as they are.
  std::filesystem::create_directory(keyFile());
  EXPECT_EQ(Get(u"MixePellox100").status, STATUS_REGISTRY_CORRUPT) << "a folder where the file should be";
  std::filesystem::create_symlink(folder.file("elsewhere"), keyFile());
  EXPECT_EQ(Get(u"MixePellox100").status, STATUS_REGISTRY_CORRUPT) << "a link where the file should be";
  KiSetRegistryEventListener(nullptr);

  // The first kept file gets ".damaged" and later ones "-2", "-3" and so on, so none replaces an
  // earlier one.
  const std::vector<std::string> keptAs = {std::string(kKeyFileName) + ".damaged",
                                           std::string(kKeyFileName) + ".damaged-2",
                                           std::string(kKeyFileName) + ".damaged-3",
                                           std::string(kKeyFileName) + ".damaged-4",
                                           std::string(kKeyFileName) + ".damaged-5"};
  ASSERT_EQ(events.size(), keptAs.size());
  for (size_t i = 0; i < keptAs.size(); ++i) {
    EXPECT_EQ(events[i].fileName, kKeyFileName);
    EXPECT_EQ(events[i].keptAs, keptAs[i]);
    EXPECT_EQ(events[i].status, STATUS_SUCCESS);
  }
  for (size_t i = 0; i < lengths.size(); ++i) {
    // The three cut files keep their lengths, 0 included, so each was moved without being
    // rewritten.
    EXPECT_EQ(ReadFile(folder.file(keptAs[i])).size(), lengths[i]) << keptAs[i];
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder.file(keptAs[3])));
  EXPECT_TRUE(std::filesystem::is_symlink(folder.file(keptAs[4])));
}

TEST_F(RegistryTest, AWriteNeverFollowsALinkPlantedAtItsTemporaryFile) {
  const std::string victim = folder.file("victim");
  WriteFile(victim, {1, 2, 3});
  // A link sits at the temporary file's path, first to an existing file and then to one that is
  // missing; the write must replace the link rather than write through it.
  for (const std::string& planted : {victim, folder.file("not-yet-there")}) {
    std::filesystem::create_symlink(planted, keyFile() + ".tmp");
    ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 9)), STATUS_SUCCESS) << planted;
    EXPECT_EQ(DataOf(Get(u"MixePellox100").record), Pattern(312, 9)) << planted;
    // The link's missing target was not created, and the link itself is gone.
    EXPECT_FALSE(std::filesystem::exists(folder.file("not-yet-there")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(keyFile() + ".tmp")));
  }
  // The file the link pointed at keeps its bytes.
  EXPECT_EQ(ReadFile(victim), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RegistryTest, AKeyThatCannotBeReadIsNeverWrittenOver) {
  // Root ignores file permissions, so an unreadable key file cannot be made.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 3)), STATUS_SUCCESS);
  const std::vector<uint8_t> saved = ReadFile(keyFile());
  // With no permissions the key file cannot be read, and the write is refused instead of replacing
  // a key whose values it could not load.
  std::filesystem::permissions(keyFile(), std::filesystem::perms::none);
  std::vector<RegistryEventKind> kinds;
  KiSetRegistryEventListener([&](const RegistryEvent& event) { kinds.push_back(event.kind); });
  EXPECT_EQ(Get(u"MixePellox100").status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 4)), STATUS_ACCESS_DENIED);
  KiSetRegistryEventListener(nullptr);
  EXPECT_EQ(kinds, (std::vector<RegistryEventKind>{RegistryEventKind::ReadFailed, RegistryEventKind::ReadFailed,
                                                   RegistryEventKind::WriteFailed}));
  // Permissions are restored so that the file can be read back and compared with the bytes saved
  // before.
  std::filesystem::permissions(keyFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ReadFile(keyFile()), saved);
}

TEST_F(RegistryTest, WellChecksummedButMalformedFilesAreRefused) {
  // A file header: magic, version 1, then the value count.
  const auto header = [](uint32_t count) { return KeyFileBuilder().magic().u32(1).u32(count); };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    NTSTATUS status;  // of a query for "a"
  };
  // The first case checks the builder itself, so each later refusal comes from the defect that
  // case names.
  const Case cases[] = {
      {"a well-formed file (the builder is right)", header(2).value(u"a", 4).value(u"b", 0).checksummed(),
       STATUS_SUCCESS},
      {"more values counted than present", header(3).value(u"a", 4).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"a count no file could hold", header(0xFFFFFFFF).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"an odd name length", header(1).u32(REG_BINARY).u32(3).u32(0).raw(3).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"a name above the limit", header(1).u32(REG_BINARY).u32(2 * 16384).u32(0).raw(2 * 16384).checksummed(),
       STATUS_REGISTRY_CORRUPT},
      {"data past the end", header(1).u32(REG_BINARY).u32(2).u32(1000).name(u"a").raw(10).checksummed(),
       STATUS_REGISTRY_CORRUPT},
      {"data above the limit", header(1).u32(REG_BINARY).u32(2).u32((1u << 20) + 1).name(u"a").checksummed(),
       STATUS_REGISTRY_CORRUPT},
      {"bytes after the last value", header(1).value(u"a", 4).raw(3).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"one name twice, in two cases", header(2).value(u"a", 4).value(u"A", 4).checksummed(),
       STATUS_REGISTRY_CORRUPT},
      {"another magic", KeyFileBuilder().magic("PXRX").u32(1).u32(0).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"version 0", KeyFileBuilder().magic().u32(0).u32(0).checksummed(), STATUS_REGISTRY_CORRUPT},
      {"a later version", KeyFileBuilder().magic().u32(2).u32(0).checksummed(), STATUS_UNKNOWN_REVISION},
  };
  // Every file carries a valid checksum, so each refusal comes from the structure checks, and a
  // later version is told apart from damage by STATUS_UNKNOWN_REVISION.
  for (const Case& c : cases) {
    WriteFile(keyFile(), c.file);
    EXPECT_EQ(Get(u"a").status, c.status) << c.what;
  }
}

TEST_F(RegistryTest, AWriteReplacesADamagedKeyButNeverOneOfALaterVersion) {
  // 100 bytes of 0x42 are not a valid key file, and the write replaces them with a fresh key.
  WriteFile(keyFile(), std::vector<uint8_t>(100, 0x42));
  ASSERT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 7)), STATUS_SUCCESS);
  const Query query = Get(u"MixePellox100");
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  EXPECT_EQ(DataOf(query.record), Pattern(312, 7));

  // A later version is not treated as damage: the write is refused and the file is left byte for
  // byte.
  const std::vector<uint8_t> later = KeyFileBuilder().magic().u32(2).u32(0).raw(40).checksummed();
  WriteFile(keyFile(), later);
  EXPECT_EQ(Set(u"MixePellox100", REG_DWORD, Pattern(312, 8)), STATUS_UNKNOWN_REVISION);
  EXPECT_EQ(ReadFile(keyFile()), later);
}

TEST_F(RegistryTest, NamesAndDataOutsideTheLimitsAreRefused) {
  // 16383 characters is the longest name accepted, and 16384 is the first refused.
  const std::u16string longest(16383, u'n');
  const std::u16string tooLong(16384, u'n');
  const std::u16string empty;
  const std::u16string v = u"v";
  // One byte over the data limit is refused for lack of resources, not as an invalid parameter.
  const std::vector<uint8_t> tooMuch(kMaxValueDataBytes + 1, 1);
  uint8_t four[4] = {1, 2, 3, 4};
  WCHAR oddName[] = u"ab";
  struct Case {
    const char* what;
    UNICODE_STRING name;
    bool nullName;
    const void* data;
    ULONG size;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"a name of 16383 characters", NameOf(longest), false, four, 4, STATUS_SUCCESS},
      {"a name of 16384 characters", NameOf(tooLong), false, four, 4, STATUS_INVALID_PARAMETER},
      {"the unnamed (default) value, no data", NameOf(empty), false, nullptr, 0, STATUS_SUCCESS},
      {"a name of an odd byte count", UNICODE_STRING{3, 6, oddName}, false, four, 4, STATUS_INVALID_PARAMETER},
      {"a name without a buffer", UNICODE_STRING{4, 4, nullptr}, false, four, 4, STATUS_INVALID_PARAMETER},
      {"no name at all", UNICODE_STRING{}, true, four, 4, STATUS_INVALID_PARAMETER},
      {"a size without data", NameOf(v), false, nullptr, 4, STATUS_INVALID_PARAMETER},
      {"more than 1 MiB of data", NameOf(v), false, tooMuch.data(), static_cast<ULONG>(tooMuch.size()),
       STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    HANDLE key = Open();
    UNICODE_STRING name = c.name;
    EXPECT_EQ(ZwSetValueKey(key, c.nullName ? nullptr : &name, 0, REG_BINARY, const_cast<void*>(c.data), c.size),
              c.status)
        << c.what;
    // For each refused set that had a name, a query confirms that no value of that name was
    // stored.
    if (c.status != STATUS_SUCCESS && !c.nullName) {
      ULONG length = 0;
      uint8_t record[64];
      EXPECT_NE(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, sizeof record, &length), STATUS_SUCCESS)
          << c.what << " was stored";
    }
    ZwClose(key);
  }

  Query query = Get(longest, 40000);
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  // 32766 bytes is 16383 characters of two bytes each.
  EXPECT_EQ(HeaderOf(query.record).NameLength, 32766u);
  query = Get(u"");
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  // The unnamed value with no data is the 20-byte header, with the data offset rounded up to 8,
  // giving 24.
  EXPECT_EQ(query.resultLength, 24u);
  EXPECT_EQ(HeaderOf(query.record).DataLength, 0u);
}

TEST_F(RegistryTest, AKeyStopsGrowingAtItsLimitAndKeepsItsValues) {
  // Three values at the full data limit fit; the fourth would make the key too large, so it is
  // refused and the first three are kept.
  const std::vector<uint8_t> mebibyte(kMaxValueDataBytes, 3);
  for (const char16_t* name : {u"one", u"two", u"three"}) {
    ASSERT_EQ(Set(name, REG_BINARY, mebibyte), STATUS_SUCCESS);
  }
  EXPECT_EQ(Set(u"four", REG_BINARY, mebibyte), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Get(u"four").status, STATUS_OBJECT_NAME_NOT_FOUND);
  const Query query = Get(u"one", kMaxValueDataBytes + 64);
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  EXPECT_EQ(DataOf(query.record), mebibyte);
}

TEST_F(RegistryTest, TheTypeIsStoredAndReportedWhateverTheData) {
  ASSERT_EQ(Set(u"MixePellox100", REG_SZ, Pattern(312, 1)), STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(Get(u"MixePellox100").record).Type, REG_SZ);
  // The type is checked neither against the data nor against a list of known types, so any number
  // is stored as it is.
  ASSERT_EQ(Set(u"MixePellox100", 0x12345678, Pattern(2, 1)), STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(Get(u"MixePellox100").record).Type, 0x12345678u);
}

TEST_F(RegistryTest, HandlesAndArgumentsAreChecked) {
  HANDLE key = Open();
  const std::u16string text = u"v";
  UNICODE_STRING name = NameOf(text);
  uint8_t record[64];
  ULONG length = 0;
  // Only KeyValueFullInformation is accepted.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, record, sizeof record, &length),
            STATUS_INVALID_PARAMETER);
  // A missing result length, a length without a buffer, and a missing name are each refused.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, sizeof record, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 10, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(key, nullptr, KeyValueFullInformation, record, sizeof record, &length),
            STATUS_INVALID_PARAMETER);

  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // A handle that was closed is invalid for close, query and set.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, sizeof record, &length),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, record, 4), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(nullptr, &name, 0, REG_BINARY, record, 4), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(uintptr_t{4})), STATUS_INVALID_HANDLE) << "a user handle's value";
}

TEST_F(RegistryTest, OpeningNeedsANamedPhysicalDeviceAndTheFolder) {
  HANDLE key = nullptr;
  // Only the PDO, which holds the instance path, has a driver key; the device attached above it is
  // refused.
  EXPECT_EQ(IoOpenDeviceRegistryKey(stack.device(1), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key),
            STATUS_INVALID_DEVICE_REQUEST)
      << "the function device above the PDO";
  // Only PLUGPLAY_REGKEY_DRIVER is accepted.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL, &key),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, nullptr),
            STATUS_INVALID_PARAMETER);

  const std::string plainFile = folder.file("plain");
  WriteFile(plainFile, {1});
  // No folder, a folder that does not exist, and a plain file in its place all give
  // STATUS_OBJECT_PATH_NOT_FOUND.
  for (const std::string& missing : {std::string(), folder.file("absent"), plainFile}) {
    KiSetRegistryFolder(missing);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key),
              STATUS_OBJECT_PATH_NOT_FOUND)
        << "folder '" << missing << "'";
  }
  KiSetRegistryFolder(folder.path());

  // The folder vanishing under an open key.
  key = Open();
  std::filesystem::remove_all(folder.path());
  const std::u16string text = u"v";
  UNICODE_STRING name = NameOf(text);
  uint8_t data[4] = {};
  ULONG length = 0;
  // With the folder gone, the set cannot write the key file, the query finds no value, and the
  // handle still closes normally.
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, data, sizeof data, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Runs without the fixture, since mapping a path to a file name needs no device and no folder.
TEST(RegistryInstancePathTest, InstancePathsMapToKeyFileNames) {
  const std::u16string longest(200, u'A');
  struct Case {
    std::u16string path;
    std::string fileName;  // empty: refused
  };
  // Letters are upper-cased, backslashes become '#', and '/', '%' and '#' are escaped as %XX;
  // empty paths, paths over 200 characters, spaces, commas, non-ASCII and control characters are
  // refused, and 81 slashes fit the character limit but grow to 243 characters once escaped.
  const Case cases[] = {
      {u"USB\\VID_1234&PID_5678\\0001", "USB#VID_1234&PID_5678#0001.driver.key"},
      {u"usb\\vid_1234&pid_5678\\0001", "USB#VID_1234&PID_5678#0001.driver.key"},
      {u"TALVOR\\Pellox_01\\0001", "TALVOR#PELLOX_01#0001.driver.key"},
      {u"ROOT\\{A-B}+x.y", "ROOT#{A-B}+X.Y.driver.key"},
      {u"A/B%C#D", "A%2FB%25C%23D.driver.key"},
      {u"..", "...driver.key"},
      {longest, std::string(200, 'A') + ".driver.key"},
      {u"", ""},
      {longest + u"A", ""},
      {u"USB\\A B", ""},
      {u"USB\\A,B", ""},
      {u"USB\\\u00C4", ""},
      {u"USB\\A\tB", ""},
      {std::u16string(81, u'/'), ""},  // escaped, too long for a file name
  };
  for (const Case& c : cases) {
    // The path is narrowed to a std::string only for the failure message.
    EXPECT_EQ(KiDriverKeyFileName(c.path), c.fileName) << std::string(c.path.begin(), c.path.end());
  }
}

TEST_F(RegistryTest, NamingADeviceHoldsItUntilTheNameIsForgotten) {
  // The count after the fixture named the PDO: renaming leaves it as it is, and forgetting the
  // name drops it by one.
  const LONG named = pdo()->ReferenceCount;
  EXPECT_EQ(KiSetDeviceInstancePath(pdo(), u"ROOT\\Renamed\\0000"), STATUS_SUCCESS);
  EXPECT_EQ(pdo()->ReferenceCount, named) << "renaming takes no second reference";
  // A name with a space is refused and the earlier name stays, as the file the next write creates
  // shows.
  EXPECT_EQ(KiSetDeviceInstancePath(pdo(), u"ROOT\\Bad Name"), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Set(u"v", REG_BINARY, {1}), STATUS_SUCCESS) << "a refused name leaves the old one";
  EXPECT_TRUE(std::filesystem::exists(folder.file("ROOT#RENAMED#0000.driver.key")));

  KiForgetDeviceInstancePath(pdo());
  EXPECT_EQ(pdo()->ReferenceCount, named - 1);
  // Once the name is gone, forgetting it again does nothing.
  KiForgetDeviceInstancePath(pdo());
  EXPECT_EQ(pdo()->ReferenceCount, named - 1) << "forgetting twice drops one reference";
  HANDLE key = nullptr;
  // A PDO without a name has no key to open.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key),
            STATUS_INVALID_DEVICE_REQUEST);

  int notADevice = 0;
  // An address that is not a device object is refused.
  EXPECT_EQ(KiSetDeviceInstancePath(reinterpret_cast<PDEVICE_OBJECT>(&notADevice), kInstancePath),
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(RegistryTest, ConcurrentWritersKeepEachOthersValuesAndReadersSeeWholeFiles) {
  constexpr int kWrites = 50;
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  // The reader opens and queries in a loop while two writers update different values of the same
  // key; any status other than success or no such value means a file was read half-written.
  std::thread reader([&] {
    while (writing.load()) {
      HANDLE key = nullptr;
      if (IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key) != STATUS_SUCCESS) {
        ++badReads;
        return;
      }
      const std::u16string text = u"first";
      UNICODE_STRING name = NameOf(text);
      uint8_t record[128];
      ULONG length = 0;
      const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, record, sizeof record, &length);
      // No such value is allowed until the first writer's first write lands.
      if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_NOT_FOUND) ++badReads;
      ZwClose(key);
    }
  });
  // Each writer sets its own value 50 times, with a pattern that changes on each write.
  const auto writer = [&](const char16_t* name, uint8_t seed) {
    for (int i = 0; i < kWrites; ++i) {
      if (Set(name, REG_BINARY, Pattern(40, static_cast<uint8_t>(seed + i))) != STATUS_SUCCESS) ++badReads;
    }
  };
  std::thread first(writer, u"first", 0);
  std::thread second(writer, u"second", 100);
  first.join();
  second.join();
  // Both writers finish before the reader is told to stop, so the reader runs through the whole of
  // both.
  writing = false;
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  // The last write of each writer survives, so neither writer replaced the file without the
  // other's value.
  EXPECT_EQ(DataOf(Get(u"first").record), Pattern(40, kWrites - 1));
  EXPECT_EQ(DataOf(Get(u"second").record), Pattern(40, 100 + kWrites - 1));
}

}  // namespace
