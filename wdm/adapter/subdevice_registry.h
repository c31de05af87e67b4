#pragma once
// The adapter's record of the subdevices it installed: name, port and miniport, and the miniport's
// two optional interfaces. The registry holds one reference to each of them; removing an entry
// releases them. Names are UTF-16, at most kMaxNameUnits units, compared exactly.
//
// Passive level, one caller at a time (start, the rate-change notices, removal and unload come
// one after another): the registry has no lock.

#include <string_view>

#include "platform/com/com_object.h"
#include "platform/kernel/list.h"
#include "platform/portcls/interfaces.h"

// Another interface a miniport may answer, kept beside the power-management one.
constexpr IID IID_IAdapterSecondInterface = {
    0x4E1E5697, 0x4D04, 0x4438, {0xA9, 0x13, 0xB0, 0xEE, 0xE0, 0x37, 0x32, 0xBA}};

struct SubdeviceHandles {
  ComReference<IUnknown> port;
  ComReference<IUnknown> miniport;
};

class SubdeviceRegistry {
 public:
  static constexpr size_t kMaxNameUnits = 260;

  SubdeviceRegistry() { InitializeListHead(&entries_); }
  ~SubdeviceRegistry() { Clear(); }
  SubdeviceRegistry(const SubdeviceRegistry&) = delete;
  SubdeviceRegistry& operator=(const SubdeviceRegistry&) = delete;

  // Records `name` with new references to `port` and `miniport` (each queried for IUnknown) and
  // to the miniport's optional interfaces. STATUS_BUFFER_OVERFLOW for a name longer than
  // kMaxNameUnits, STATUS_INSUFFICIENT_RESOURCES when the pool fails: nothing is added.
  NTSTATUS Add(std::u16string_view name, IUnknown* port, IUnknown* miniport);
  // New references to the port and miniport of `name`, or STATUS_OBJECT_NAME_NOT_FOUND.
  NTSTATUS Find(std::u16string_view name, SubdeviceHandles* handles) const;
  // Releases the entry of `name`; false when there is none.
  bool Remove(std::u16string_view name);
  void Clear();
  size_t size() const;

 private:
  struct Entry;
  Entry* EntryNamed(std::u16string_view name) const;
  // The links of `entry` are those of a list member; a corrupted list stops the system.
  static void CheckLinks(const LIST_ENTRY* entry);
  static void Free(Entry* entry);

  LIST_ENTRY entries_;
};
