#pragma once
// Key files on disk. A key is read whole on every query, so whatever was last written, by this
// process before a restart or by an earlier one, is what the next reader sees.
//
// Writes replace the file atomically: the new bytes go to "<file>.tmp" in the same folder (made
// afresh, never through a link), are flushed to disk, renamed over the file, and the folder is
// flushed so the rename itself survives a power cut. A process killed at any moment therefore
// leaves either the old file or the new one, never a mixture; a temporary file it leaves behind
// is removed by the next write. One process (the machine) owns a registry folder; within it,
// writes are serialised by the registry routines.

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/ntstatus.h"
#include "platform/kernel/registry_key_format.h"
#include "platform/kernel/registry_status.h"

// Passive level. STATUS_SUCCESS with the key's values (none when the file does not exist);
// STATUS_REGISTRY_CORRUPT when the file does not decode (also a file above the size limit);
// STATUS_UNKNOWN_REVISION for a file of a later format; STATUS_REGISTRY_IO_FAILED or
// STATUS_ACCESS_DENIED when it cannot be read.
NTSTATUS ReadKeyFile(const std::string& path, KeyContents* contents);

// Passive level. Replaces `fileName` in `folder` with `bytes`, atomically (above). On failure the
// old file is untouched (except after a failed folder flush: the rename already happened, so the
// new file is in place but may not survive a power cut) and the temporary file is removed.
// STATUS_OBJECT_PATH_NOT_FOUND: the folder is missing; STATUS_ACCESS_DENIED: not writable;
// STATUS_DISK_FULL: no space; STATUS_REGISTRY_IO_FAILED: any other failure.
NTSTATUS WriteKeyFileAtomically(const std::string& folder, const std::string& fileName, std::span<const uint8_t> bytes);

// A damaged key file is renamed "<file>.damaged" (then "-2" ... "-9" beside earlier copies, the
// last one replaced once all are taken) so that what it held can still be looked at; the key
// then reads as empty.
constexpr const char* kSetAsideSuffix = ".damaged";
constexpr int kMaxSetAsideCopies = 9;
constexpr size_t kLongestSetAsideSuffixBytes = 10;  // ".damaged-9"

// Passive level. Moves `fileName` in `folder` aside as above; `*keptAs` receives the new name
// (without folder). The statuses of WriteKeyFileAtomically.
NTSTATUS SetKeyFileAside(const std::string& folder, const std::string& fileName, std::string* keptAs);

// The steps of an atomic write, in order, for failure injection.
enum class KeyWriteStep {
  CreateTemporary,
  WriteTemporary,  // fails after writing half of the bytes, as a full disk would
  SyncTemporary,
  Rename,
  SyncFolder,
};

// Stand-in hooks for tests. Any thread.
namespace registry_hooks {
// The next write fails at `step` with STATUS_REGISTRY_IO_FAILED, once.
void failNextWriteAt(KeyWriteStep step);
void clearFailures();
}  // namespace registry_hooks
