/*
 * Maps named physical device objects to driver key files and serves the value calls by reading a
 * whole key file, or for a write by re-encoding the file and replacing it. One process-wide
 * Registry holds the folder and the device-to-file-name map under one mutex. A separate write lock
 * is taken around every key file read and every read-modify-write, and the listener has a lock of
 * its own. Opening a key copies the folder and file name into a RegistryKey behind a kernel
 * handle. Each file access reports its outcome to the listener.
 */
#include "platform/kernel/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <mutex>

#include "platform/kernel/irql.h"
#include "platform/kernel/registry_key_file.h"
#include "platform/kernel/registry_key_format.h"

namespace {

// Counts UTF-16 characters of the instance path before encoding.
constexpr size_t kMaxInstancePathCharacters = 200;
// Bytes in a single file name, checked with room left for a set-aside suffix.
constexpr size_t kMaxFileNameBytes = 255;
constexpr const char* kDriverKeySuffix = ".driver.key";
// The five ULONG fields before Name, 20 bytes.
constexpr ULONG kFullInformationHeaderBytes = offsetof(KEY_VALUE_FULL_INFORMATION, Name);

// What an open key handle refers to. The access is stored, but nothing here checks it.
struct RegistryKey {
  std::string folder;
  std::string fileName;
  ACCESS_MASK access;

  std::string path() const { return folder + "/" + fileName; }
};

struct Registry {
  std::mutex lock;  // folder and names
  std::string folder;
  std::map<PDEVICE_OBJECT, std::string> driverKeyFiles;  // each device referenced while named
  // Held across each read-modify-write of a key file, so two writers never lose each other's value,
  // and across setting a damaged file aside.
  std::mutex writeLock;
  std::mutex listenerLock;
  RegistryEventListener listener;
};

Registry& registry() {
  // Allocated once and never destroyed.
  static auto* instance = new Registry;
  return *instance;
}

// Letters reach here already upper-cased, so lower case never counts as kept.
bool KeptInFileName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_&.-{}+", c) != nullptr;
}

// A bad handle, or a handle to another object type, fails with the lookup's status. On success the
// call holds its own shared reference to the key.
NTSTATUS ReferenceKey(HANDLE handle, std::shared_ptr<const RegistryKey>* key) {
  std::shared_ptr<void> object;
  const NTSTATUS status = KiReferenceKernelHandle(handle, KernelObjectType::RegistryKey, &object);
  if (NT_SUCCESS(status)) *key = std::static_pointer_cast<const RegistryKey>(object);
  return status;
}

// Length counts bytes and must be whole WCHARs: a Length of 10 gives 5 characters. Length 0 with a
// null buffer gives an empty name.
NTSTATUS ValueNameFrom(PCUNICODE_STRING source, std::u16string* name) {
  if (source == nullptr || source->Length % sizeof(WCHAR) != 0) return STATUS_INVALID_PARAMETER;
  if (source->Length != 0 && source->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  const size_t characters = source->Length / sizeof(WCHAR);
  if (characters > kMaxValueNameCharacters) return STATUS_INVALID_PARAMETER;
  name->assign(source->Buffer, characters);
  return STATUS_SUCCESS;
}

// An empty folder string means no registry, so it never counts as existing.
bool FolderExists(const std::string& folder) {
  struct stat info {};
  return !folder.empty() && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void Report(RegistryEvent event) {
  Registry& keys = registry();
  std::lock_guard<std::mutex> guard(keys.listenerLock);
  if (keys.listener) keys.listener(event);
}

// Reads a key file for a query or a write, under the write lock. A damaged file is set aside
// and reads as an empty key (STATUS_REGISTRY_CORRUPT is still returned, so a query can say the
// stored value was lost); every outcome is reported to the machine.
NTSTATUS ReadKeyFileReporting(const std::string& folder, const std::string& fileName, KeyContents* contents) {
  const NTSTATUS status = ReadKeyFile(folder + "/" + fileName, contents);
  // The values are cleared so that the caller sees an empty key.
  if (status == STATUS_REGISTRY_CORRUPT) {
    contents->values.clear();
    std::string keptAs;
    const NTSTATUS setAside = SetKeyFileAside(folder, fileName, &keptAs);
    Report({RegistryEventKind::SetAside, folder, fileName, keptAs, setAside});
    // The caller gets STATUS_REGISTRY_CORRUPT only once the damaged file has been moved aside. If
    // the rename failed, the caller gets the rename's status instead, which a write then refuses.
    return NT_SUCCESS(setAside) ? status : setAside;
  }
  Report({NT_SUCCESS(status) ? RegistryEventKind::Read : RegistryEventKind::ReadFailed, folder, fileName, {}, status});
  return status;
}

// 27 becomes 32; 32 stays 32.
ULONG AlignUp8(ULONG bytes) { return (bytes + 7) & ~ULONG{7}; }

NTSTATUS FillFullInformation(const RegistryValue& value, PVOID buffer, ULONG length, ULONG* resultLength) {
  const auto nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
  const auto dataBytes = static_cast<ULONG>(value.data.size());
  // A name "Speed" (10 bytes) ends at 30, so the data starts at 32. With 4 data bytes the record
  // needs 36.
  const ULONG dataOffset = AlignUp8(kFullInformationHeaderBytes + nameBytes);
  const ULONG required = dataOffset + dataBytes;
  *resultLength = required;
  if (length < kFullInformationHeaderBytes) return STATUS_BUFFER_TOO_SMALL;

  // Field by field: the caller's buffer need not be aligned for the record.
  auto* out = static_cast<uint8_t*>(buffer);
  // In field order: TitleIndex 0, Type, DataOffset, DataLength, NameLength.
  const ULONG header[] = {0, value.type, dataOffset, dataBytes, nameBytes};
  std::memcpy(out, header, sizeof header);
  static_assert(sizeof header == kFullInformationHeaderBytes);

  // Cannot underflow, because length already holds the header.
  const ULONG nameRoom = length - kFullInformationHeaderBytes;
  // As much of the name as fits is copied even when the record overflows.
  std::memcpy(out + kFullInformationHeaderBytes, value.name.data(), std::min(nameBytes, nameRoom));
  if (length < required) return STATUS_BUFFER_OVERFLOW;

  // Zeroes the padding between the end of the name and DataOffset.
  std::memset(out + kFullInformationHeaderBytes + nameBytes, 0, dataOffset - kFullInformationHeaderBytes - nameBytes);
  if (dataBytes != 0) std::memcpy(out + dataOffset, value.data.data(), dataBytes);
  return STATUS_SUCCESS;
}

}  // namespace

// For example, USB\VID_1&PID_2\5 becomes USB#VID_1&PID_2#5.driver.key. A lower-case letter is
// upper-cased, and '/' becomes %2F.
std::string KiDriverKeyFileName(std::u16string_view instancePath) {
  if (instancePath.empty() || instancePath.size() > kMaxInstancePathCharacters) return {};
  std::string name;
  for (WCHAR c : instancePath) {
    // Rejects control characters, space, DEL, anything beyond ASCII, and comma. Each remaining
    // character needs two hex digits at most.
    if (c <= 0x20 || c >= 0x7F || c == u',') return {};
    char ascii = static_cast<char>(c);
    if (ascii >= 'a' && ascii <= 'z') ascii = static_cast<char>(ascii - 'a' + 'A');
    if (ascii == '\\') {
      name += '#';
    } else if (KeptInFileName(ascii)) {
      name += ascii;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      name += '%';
      name += kHex[(c >> 4) & 0xF];
      name += kHex[c & 0xF];
    }
  }
  name += kDriverKeySuffix;
  // A damaged file set aside takes a few bytes more (the temporary file of a write, four).
  if (name.size() + kLongestSetAsideSuffixBytes > kMaxFileNameBytes) return {};
  return name;
}

void KiSetRegistryFolder(std::string folder) {
  PAGED_CODE();
  Registry& keys = registry();
  std::lock_guard<std::mutex> guard(keys.lock);
  keys.folder = std::move(folder);
}

NTSTATUS KiSetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject, std::u16string_view instancePath) {
  PAGED_CODE();
  if (!KiIsDeviceObject(physicalDeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
  std::string fileName = KiDriverKeyFileName(instancePath);
  if (fileName.empty()) return STATUS_INVALID_PARAMETER;

  Registry& keys = registry();
  std::lock_guard<std::mutex> guard(keys.lock);
  // insert_or_assign reports whether the device is new. Only a first naming takes a reference, so
  // a renamed device still holds exactly one.
  const bool added = keys.driverKeyFiles.insert_or_assign(physicalDeviceObject, std::move(fileName)).second;
  if (added) KiReferenceDeviceObject(physicalDeviceObject);
  return STATUS_SUCCESS;
}

void KiForgetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  Registry& keys = registry();
  {
    std::lock_guard<std::mutex> guard(keys.lock);
    // A device never named, or already forgotten, holds no reference to drop.
    if (keys.driverKeyFiles.erase(physicalDeviceObject) == 0) return;
  }
  // Outside the lock: the last reference frees the device.
  KiDereferenceDeviceObject(physicalDeviceObject);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 HANDLE* deviceRegKey) {
  PAGED_CODE();
  // Only the driver key type is served.
  if (deviceRegKey == nullptr || devInstKeyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;

  auto key = std::make_shared<RegistryKey>();
  {
    Registry& keys = registry();
    std::lock_guard<std::mutex> guard(keys.lock);
    const auto named = keys.driverKeyFiles.find(deviceObject);
    if (named == keys.driverKeyFiles.end()) return STATUS_INVALID_DEVICE_REQUEST;
    *key = RegistryKey{keys.folder, named->second, desiredAccess};
  }
  // Checked outside the lock. An empty or missing folder fails here.
  if (!FolderExists(key->folder)) return STATUS_OBJECT_PATH_NOT_FOUND;

  *deviceRegKey = KiInsertKernelHandle(KernelObjectType::RegistryKey, std::move(key));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, ULONG* resultLength) {
  PAGED_CODE();
  std::shared_ptr<const RegistryKey> key;
  NTSTATUS status = ReferenceKey(keyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  // The handle is checked before the other arguments, so a bad handle wins over a bad class.
  if (keyValueInformationClass != KeyValueFullInformation || resultLength == nullptr) return STATUS_INVALID_PARAMETER;
  // A null buffer with length 0 is allowed. FillFullInformation then returns
  // STATUS_BUFFER_TOO_SMALL with the needed size, which lets a caller ask for the size first.
  if (keyValueInformation == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  status = ValueNameFrom(valueName, &name);
  if (!NT_SUCCESS(status)) return status;

  KeyContents contents;
  {
    // Taken so that a concurrent write or set-aside cannot interleave with this read.
    std::lock_guard<std::mutex> guard(registry().writeLock);
    status = ReadKeyFileReporting(key->folder, key->fileName, &contents);
  }
  // A damaged file fails the query here, even though its values were cleared.
  if (!NT_SUCCESS(status)) return status;
  const RegistryValue* value = contents.find(name);
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return FillFullInformation(*value, keyValueInformation, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
  PAGED_CODE();
  (void)titleIndex;
  std::shared_ptr<const RegistryKey> key;
  NTSTATUS status = ReferenceKey(keyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  // Name, type, then data.
  RegistryValue value{{}, type, {}};
  status = ValueNameFrom(valueName, &value.name);
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
  // Checked before the data is copied.
  if (dataSize > kMaxValueDataBytes) return STATUS_INSUFFICIENT_RESOURCES;
  const auto* bytes = static_cast<const uint8_t*>(data);
  value.data.assign(bytes, bytes + dataSize);

  Registry& keys = registry();
  // Held across reading, merging and writing, so a concurrent setter's value is read back rather
  // than overwritten.
  std::lock_guard<std::mutex> guard(keys.writeLock);
  KeyContents contents;
  // A key that cannot be read is not written either: what it holds may still be good.
  status = ReadKeyFileReporting(key->folder, key->fileName, &contents);
  // STATUS_REGISTRY_CORRUPT passes: the file has been set aside and the contents cleared, so the
  // new file holds only this value.
  if (!NT_SUCCESS(status) && status != STATUS_REGISTRY_CORRUPT) {
    Report({RegistryEventKind::WriteFailed, key->folder, key->fileName, {}, status});
    return status;
  }
  contents.set(std::move(value));
  // An oversized result returns without an event, and the file is left untouched.
  if (EncodedKeyFileBytes(contents) > kMaxKeyFileBytes) return STATUS_INSUFFICIENT_RESOURCES;
  const std::vector<uint8_t> encoded = EncodeKeyFile(contents);
  status = WriteKeyFileAtomically(key->folder, key->fileName, encoded);
  Report({NT_SUCCESS(status) ? RegistryEventKind::Written : RegistryEventKind::WriteFailed, key->folder, key->fileName,
          {}, status});
  return status;
}

void KiSetRegistryEventListener(RegistryEventListener listener) {
  Registry& keys = registry();
  std::lock_guard<std::mutex> guard(keys.listenerLock);
  keys.listener = std::move(listener);
}

NTSTATUS KiCheckRegistryFolder() {
  PAGED_CODE();
  std::string folder;
  {
    Registry& keys = registry();
    std::lock_guard<std::mutex> guard(keys.lock);
    folder = keys.folder;
  }
  // An empty folder string fails here and is reported.
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    // EACCES and EPERM map to access denied. Every other errno maps to path not found.
    const NTSTATUS status = errno == EACCES || errno == EPERM ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
    Report({RegistryEventKind::FolderUnreadable, folder, {}, {}, status});
    return status;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Keeps only names longer than the suffix that end with it, so a bare ".driver.key" is
    // skipped.
    if (name.size() > std::strlen(kDriverKeySuffix) && name.ends_with(kDriverKeySuffix)) names.push_back(name);
  }
  ::closedir(listing);
  // Sorted so that files are checked and reported in the same order each time.
  std::sort(names.begin(), names.end());
  std::lock_guard<std::mutex> guard(registry().writeLock);
  for (const std::string& name : names) {
    KeyContents contents;
    // The status is dropped, since outcomes reach the listener. Once the folder is listed, the
    // call succeeds.
    ReadKeyFileReporting(folder, name, &contents);
  }
  return STATUS_SUCCESS;
}
