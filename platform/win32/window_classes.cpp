/*
 * Keeps the process's window classes in one mutex-guarded table keyed by atom. Registration hands
 * out atoms counting up from 0xC000 and refuses a name that equals an existing one in any letter
 * case. A lookup by atom is a map find; a lookup by name walks every entry. UnregisterClassA
 * removes a class only while the window count that window.cpp keeps for it is zero. Records are
 * shared, so a window keeps its class record even after the table drops it.
 */
#include "platform/win32/window_classes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/win32/win32_errors.h"
#include "platform/win32/window_internal.h"

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<ATOM, std::shared_ptr<WindowClassRecord>> byAtom;
  ATOM nextAtom = 0xC000;  // where Windows starts the atoms of registered names
};

ClassTable& classTable() {
  static ClassTable table;
  return table;
}

// A pointer value below 0x10000 is taken as an atom in the low word, as MAKEINTATOM builds it, and
// is never read as a string.
bool isAtom(LPCSTR nameOrAtom) { return reinterpret_cast<uintptr_t>(nameOrAtom) < 0x10000; }

// The caller must hold the table mutex.
std::shared_ptr<WindowClassRecord> findLocked(ClassTable& table, LPCSTR nameOrAtom) {
  if (isAtom(nameOrAtom)) {
    auto found = table.byAtom.find(static_cast<ATOM>(reinterpret_cast<uintptr_t>(nameOrAtom)));
    return found == table.byAtom.end() ? nullptr : found->second;
  }
  for (const auto& [atom, record] : table.byAtom) {
    if (sameClassName(record->name, nameOrAtom)) return record;
  }
  return nullptr;
}

ATOM registerClass(UINT style, WNDPROC procedure, HINSTANCE instance, LPCSTR name) {
  // An atom is refused as a name, because a new class needs a name to be compared by.
  if (procedure == nullptr || name == nullptr || isAtom(name) || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  // The duplicate check and the insert share one lock, so two threads registering the same name
  // cannot both succeed.
  if (findLocked(table, name) != nullptr) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // Atoms are never reused, so at most 0x3FFF registrations (0xC000 through 0xFFFE) succeed over
  // the process's life, counting classes since unregistered.
  if (table.nextAtom == 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto record = std::make_shared<WindowClassRecord>();
  record->name = name;
  record->atom = table.nextAtom++;
  record->style = style;
  record->procedure = procedure;
  record->instance = instance;
  table.byAtom.emplace(record->atom, record);
  return record->atom;
}

}  // namespace

bool sameClassName(const std::string& a, const std::string& b) {
  // Passing both ranges makes names of different lengths unequal. Bytes are widened through
  // unsigned char before tolower, so bytes above 0x7F are valid arguments.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::shared_ptr<WindowClassRecord> findWindowClass(LPCSTR nameOrAtom) {
  if (nameOrAtom == nullptr) return nullptr;
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  return findLocked(table, nameOrAtom);
}

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (windowClass == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerClass(windowClass->style, windowClass->lpfnWndProc, windowClass->hInstance,
                       windowClass->lpszClassName);
}

ATOM RegisterClassExA(const WNDCLASSEXA* windowClass) {
  // cbSize must equal sizeof(WNDCLASSEXA) exactly; a zero or larger value is refused too.
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerClass(windowClass->style, windowClass->lpfnWndProc, windowClass->hInstance,
                       windowClass->lpszClassName);
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  std::shared_ptr<WindowClassRecord> record = className == nullptr ? nullptr : findLocked(table, className);
  if (record == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  // The count is read under the table lock, but window.cpp changes it without that lock.
  if (record->windows.load() > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return 0;
  }
  table.byAtom.erase(record->atom);
  return 1;
}
