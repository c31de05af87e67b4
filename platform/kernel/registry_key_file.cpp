#include "platform/kernel/registry_key_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/kernel/irql.h"

namespace {

constexpr int kNoInjectedFailure = -1;
std::atomic<int> injectedFailureStep{kNoInjectedFailure};

bool InjectedFailureAt(KeyWriteStep step) {
  int expected = static_cast<int>(step);
  return injectedFailureStep.compare_exchange_strong(expected, kNoInjectedFailure);
}

NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    default:
      return STATUS_REGISTRY_IO_FAILED;
  }
}

// Closes on every path out of the functions below.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure, which on some file systems is where a
  // delayed write error shows.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    written += static_cast<size_t>(result);
  }
  return true;
}

// Up to `limit` + 1 bytes, so a file above the limit is seen to be one without reading it all.
bool ReadUpTo(int fd, size_t limit, std::vector<uint8_t>* bytes) {
  bytes->clear();
  uint8_t chunk[16384];
  while (bytes->size() <= limit) {
    const ssize_t result = ::read(fd, chunk, sizeof chunk);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return false;
    if (result == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + result);
  }
  return true;
}

// Made afresh and never through a link: whatever sits at the name (a temporary file a killed
// machine left, or a link someone planted to have us write elsewhere) is removed, not followed,
// and a name taken again between the removal and the creation fails the write.
int CreateTemporary(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, 0600);
  return fd;
}

NTSTATUS WriteTemporary(const std::string& path, std::span<const uint8_t> bytes) {
  if (InjectedFailureAt(KeyWriteStep::CreateTemporary)) return STATUS_REGISTRY_IO_FAILED;
  FileDescriptor file(CreateTemporary(path));
  if (!file.valid()) return StatusFromErrno(errno);

  if (InjectedFailureAt(KeyWriteStep::WriteTemporary)) {
    WriteAll(file.get(), bytes.first(bytes.size() / 2));
    return STATUS_REGISTRY_IO_FAILED;
  }
  if (!WriteAll(file.get(), bytes)) return StatusFromErrno(errno);

  if (InjectedFailureAt(KeyWriteStep::SyncTemporary)) return STATUS_REGISTRY_IO_FAILED;
  if (::fsync(file.get()) != 0) return StatusFromErrno(errno);
  if (file.close() != 0) return StatusFromErrno(errno);
  return STATUS_SUCCESS;
}

NTSTATUS SyncFolder(const std::string& folder) {
  if (InjectedFailureAt(KeyWriteStep::SyncFolder)) return STATUS_REGISTRY_IO_FAILED;
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return StatusFromErrno(errno);
  if (::fsync(directory.get()) != 0) return StatusFromErrno(errno);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadKeyFile(const std::string& path, KeyContents* contents) {
  PAGED_CODE();
  contents->values.clear();
  // Neither a link nor a named pipe is a key file: one is not followed, the other not waited on.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A key nothing was ever written to has no file yet.
    if (errno == ENOENT) return STATUS_SUCCESS;
    if (errno == ELOOP) return STATUS_REGISTRY_CORRUPT;
    const NTSTATUS status = StatusFromErrno(errno);
    return status == STATUS_OBJECT_PATH_NOT_FOUND ? STATUS_REGISTRY_IO_FAILED : status;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return STATUS_REGISTRY_IO_FAILED;
  if (!S_ISREG(info.st_mode)) return STATUS_REGISTRY_CORRUPT;

  std::vector<uint8_t> bytes;
  if (!ReadUpTo(file.get(), kMaxKeyFileBytes, &bytes)) return StatusFromErrno(errno);
  switch (DecodeKeyFile(bytes, contents)) {
    case KeyFileDecode::Decoded:
      return STATUS_SUCCESS;
    case KeyFileDecode::NewerVersion:
      return STATUS_UNKNOWN_REVISION;
    case KeyFileDecode::Corrupt:
      break;
  }
  return STATUS_REGISTRY_CORRUPT;
}

NTSTATUS WriteKeyFileAtomically(const std::string& folder, const std::string& fileName, std::span<const uint8_t> bytes) {
  PAGED_CODE();
  const std::string path = folder + "/" + fileName;
  const std::string temporary = path + ".tmp";

  NTSTATUS status = WriteTemporary(temporary, bytes);
  if (NT_SUCCESS(status) && InjectedFailureAt(KeyWriteStep::Rename)) status = STATUS_REGISTRY_IO_FAILED;
  if (NT_SUCCESS(status) && ::rename(temporary.c_str(), path.c_str()) != 0) status = StatusFromErrno(errno);
  if (!NT_SUCCESS(status)) {
    ::unlink(temporary.c_str());
    return status;
  }
  return SyncFolder(folder);
}

NTSTATUS SetKeyFileAside(const std::string& folder, const std::string& fileName, std::string* keptAs) {
  PAGED_CODE();
  const std::string path = folder + "/" + fileName;
  for (int copy = 1; copy <= kMaxSetAsideCopies; ++copy) {
    std::string aside = fileName + kSetAsideSuffix;
    if (copy > 1) aside += "-" + std::to_string(copy);
    // Not over an earlier copy, except the last one when all are taken: a key that keeps being
    // damaged must still become usable again.
    const unsigned flags = copy < kMaxSetAsideCopies ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (folder + "/" + aside).c_str(), flags) == 0) {
      *keptAs = aside;
      return SyncFolder(folder);
    }
    if (errno != EEXIST) return StatusFromErrno(errno);
  }
  return STATUS_REGISTRY_IO_FAILED;
}

namespace registry_hooks {

void failNextWriteAt(KeyWriteStep step) { injectedFailureStep.store(static_cast<int>(step)); }

void clearFailures() { injectedFailureStep.store(kNoInjectedFailure); }

}  // namespace registry_hooks
