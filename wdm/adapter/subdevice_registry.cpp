/*
 * Keeps the installed subdevices in a doubly linked list of pool entries, each holding one counted
 * reference to the port, the miniport and whichever of the miniport's two optional interfaces it
 * answers. Add appends, Find hands out extra references, and Remove and Clear unlink and delete.
 * Each insert or unlink first checks the links it touches and stops the system if they are
 * corrupted.
 */
#include "wdm/adapter/subdevice_registry.h"

#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/portcls/pool_object.h"
#include "wdm/pool_tags.h"

namespace {

constexpr uint32_t kCorruptListBugCheck = 0x139;  // a kernel security check: a corrupted list entry

// A null object or a failed query gives null, so an entry may hold null for any of its four
// references; a successful query's reference is the one the entry keeps.
IUnknown* QueryOrNull(IUnknown* object, const IID& iid) {
  PVOID answer = nullptr;
  if (object == nullptr || !NT_SUCCESS(object->QueryInterface(iid, &answer))) return nullptr;
  return static_cast<IUnknown*>(answer);
}

}  // namespace

struct SubdeviceRegistry::Entry : TaggedPoolObject<kSubdeviceEntryTag> {
  LIST_ENTRY links;
  WCHAR name[kMaxNameUnits + 1];
  size_t nameUnits;
  ComReference<IUnknown> port;
  ComReference<IUnknown> miniport;
  ComReference<IUnknown> powerManagement;
  ComReference<IUnknown> secondInterface;

  std::u16string_view view() const { return {name, nameUnits}; }
};

void SubdeviceRegistry::CheckLinks(const LIST_ENTRY* entry) {
  if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
    KeBugCheckEx(kCorruptListBugCheck, 3, reinterpret_cast<uintptr_t>(entry), 0, 0);
  }
}

NTSTATUS SubdeviceRegistry::Add(std::u16string_view name, IUnknown* port, IUnknown* miniport) {
  if (name.size() > kMaxNameUnits) return STATUS_BUFFER_OVERFLOW;
  auto* entry = new Entry();
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(entry->name, name.data(), name.size() * sizeof(WCHAR));
  entry->name[name.size()] = 0;
  entry->nameUnits = name.size();
  entry->port.reset(QueryOrNull(port, IID_IUnknown));
  entry->miniport.reset(QueryOrNull(miniport, IID_IUnknown));
  entry->powerManagement.reset(QueryOrNull(miniport, IID_IAdapterPowerManagement));
  entry->secondInterface.reset(QueryOrNull(miniport, IID_IAdapterSecondInterface));
  // The head is checked before the new entry is linked behind it, so a corrupted list stops the
  // system instead of being written further.
  CheckLinks(&entries_);
  InsertTailList(&entries_, &entry->links);
  return STATUS_SUCCESS;
}

SubdeviceRegistry::Entry* SubdeviceRegistry::EntryNamed(std::u16string_view name) const {
  for (PLIST_ENTRY link = entries_.Flink; link != &entries_; link = link->Flink) {
    Entry* entry = CONTAINING_RECORD(link, Entry, links);
    if (entry->view() == name) return entry;
  }
  return nullptr;
}

NTSTATUS SubdeviceRegistry::Find(std::u16string_view name, SubdeviceHandles* handles) const {
  const Entry* entry = EntryNamed(name);
  if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Each non-null reference is counted once more for the caller, so the entry keeps its own; a
  // null one is passed on as null.
  for (auto [from, to] : {std::pair{&entry->port, &handles->port}, std::pair{&entry->miniport, &handles->miniport}}) {
    if (*from) (*from)->AddRef();
    to->reset(from->get());
  }
  return STATUS_SUCCESS;
}

void SubdeviceRegistry::Free(Entry* entry) {
  CheckLinks(&entry->links);
  RemoveEntryList(&entry->links);
  delete entry;
}

bool SubdeviceRegistry::Remove(std::u16string_view name) {
  Entry* entry = EntryNamed(name);
  if (entry == nullptr) return false;
  Free(entry);
  return true;
}

// Free unlinks the first entry each time, so the loop ends once the list is empty; the destructor
// relies on it to release every reference.
void SubdeviceRegistry::Clear() {
  while (!IsListEmpty(&entries_)) Free(CONTAINING_RECORD(entries_.Flink, Entry, links));
}

size_t SubdeviceRegistry::size() const {
  size_t count = 0;
  for (PLIST_ENTRY link = entries_.Flink; link != &entries_; link = link->Flink) ++count;
  return count;
}
