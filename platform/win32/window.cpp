/*
 * Keeps one process-wide table of windows keyed by handle and runs each window's life from
 * creation to destruction. CreateWindowExA finds the class, records the window under a fresh
 * handle, then sends WM_NCCREATE and WM_CREATE. Destruction sends WM_DESTROY, destroys the
 * children found in the table and sends WM_NCDESTROY, and only then removes the record, so the
 * handle stays findable during the teardown messages. The table mutex guards lookups and edits
 * alone; window procedures are called with it released, so a procedure may create, find or destroy
 * windows itself.
 */
#include "platform/win32/window.h"

#include <map>
#include <mutex>

#include "platform/win32/win32_errors.h"
#include "platform/win32/window_internal.h"

namespace {

struct WindowTable {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<WindowRecord>> byHandle;  // handles grow: creation order
  // nextHandle only grows, in steps of 4, so a destroyed window's handle is never given to a later
  // window and stays invalid.
  uintptr_t nextHandle = 0x10000;
};

WindowTable& windowTable() {
  static WindowTable table;
  return table;
}

// Copies the matching records out under the lock, in handle order. Callers can then call
// procedures and take the lock again without deadlock, and the shared pointers keep each record
// alive even if it is removed meanwhile.
std::vector<std::shared_ptr<WindowRecord>> windowsWhere(auto&& wanted) {
  WindowTable& table = windowTable();
  std::lock_guard lock(table.mutex);
  std::vector<std::shared_ptr<WindowRecord>> found;
  for (const auto& [handle, record] : table.byHandle) {
    if (wanted(*record)) found.push_back(record);
  }
  return found;
}

// Titles use the class-name comparison, so letter case is ignored: "Panel" matches "PANEL".
bool sameTitle(const std::string& a, const char* b) { return sameClassName(a, b); }

// Erases the handle first, so findWindow stops finding it. It then drops the class's window count,
// which lets UnregisterClassA succeed at 0, and clears the queue's and the device notifications'
// knowledge of the handle. updateBroadcastListening runs after the table lock is released, because
// it must be called holding no lock of this layer.
void removeWindow(const std::shared_ptr<WindowRecord>& window) {
  {
    WindowTable& table = windowTable();
    std::lock_guard lock(table.mutex);
    table.byHandle.erase(reinterpret_cast<uintptr_t>(window->handle));
  }
  --window->windowClass->windows;
  window->queue->forgetWindow(window->handle);
  forgetDeviceNotificationsOf(window->handle);
  updateBroadcastListening();
}

void destroyWindow(const std::shared_ptr<WindowRecord>& window) {
  // The exchange lets teardown run only once: a DestroyWindow from inside WM_DESTROY, or a child
  // reached both through its parent and its thread, returns here at once.
  if (window->destroying.exchange(true)) return;
  callWindowProcedure(*window, WM_DESTROY, 0, 0);
  // Children are looked up after the parent's WM_DESTROY, so one created during it is destroyed
  // too. Each child is fully destroyed before the parent's WM_NCDESTROY.
  for (const auto& child : windowsWhere([&](const WindowRecord& record) { return record.parent == window->handle; })) {
    destroyWindow(child);
  }
  callWindowProcedure(*window, WM_NCDESTROY, 0, 0);
  // Removal comes last, so the handle is still valid inside WM_NCDESTROY.
  removeWindow(window);
}

}  // namespace

std::shared_ptr<WindowRecord> findWindow(HWND window) {
  WindowTable& table = windowTable();
  std::lock_guard lock(table.mutex);
  auto found = table.byHandle.find(reinterpret_cast<uintptr_t>(window));
  return found == table.byHandle.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<WindowRecord>> topLevelWindows() {
  return windowsWhere([](const WindowRecord& record) { return record.topLevel(); });
}

void destroyWindowsOfEndingThread(const MessageQueue& queue) {
  for (const auto& window : windowsWhere([&](const WindowRecord& record) { return record.queue.get() == &queue; })) {
    destroyWindow(window);
  }
}

// The procedure is loaded anew on each call, so a procedure swapped in by SetWindowLongPtrA from
// another thread takes effect from the next message.
LRESULT callWindowProcedure(const WindowRecord& window, UINT message, WPARAM wParam, LPARAM lParam) {
  return window.procedure.load()(window.handle, message, wParam, lParam);
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  std::shared_ptr<WindowClassRecord> windowClass = findWindowClass(className);
  if (windowClass == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // HWND_MESSAGE names no window, so it is accepted without a lookup.
  if (parent != nullptr && parent != HWND_MESSAGE && findWindow(parent) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto window = std::make_shared<WindowRecord>();
  window->windowClass = windowClass;
  window->title = windowName == nullptr ? "" : windowName;
  window->parent = parent;
  window->instance = instance;
  window->queue = MessageQueue::ofCallingThread();
  window->procedure = windowClass->procedure;
  // The window is counted before its procedure runs, so UnregisterClassA refuses the class during
  // creation. removeWindow takes the count back on every failure path.
  ++windowClass->windows;
  {
    WindowTable& table = windowTable();
    std::lock_guard lock(table.mutex);
    window->handle = reinterpret_cast<HWND>(table.nextHandle);
    table.nextHandle += 4;
    table.byHandle.emplace(reinterpret_cast<uintptr_t>(window->handle), window);
  }
  if (window->topLevel()) updateBroadcastListening();

  // The record lives on this stack frame; the pointer given in lParam is valid only during the two
  // calls below.
  CREATESTRUCTA creation{param,
                         instance,
                         menu,
                         parent,
                         height,
                         width,
                         y,
                         x,
                         static_cast<LONG>(style),
                         windowName,
                         className,
                         exStyle};
  const LPARAM creationParam = reinterpret_cast<LPARAM>(&creation);
  if (callWindowProcedure(*window, WM_NCCREATE, 0, creationParam) == 0) {
    // Refused before it existed for the program: only WM_NCDESTROY follows.
    if (!window->destroying.exchange(true)) {
      callWindowProcedure(*window, WM_NCDESTROY, 0, 0);
      removeWindow(window);
    }
    // A refusal by the procedure is not an error, so the last error is cleared.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  // The procedure may also destroy the window itself while it is being created.
  if (!window->destroying && callWindowProcedure(*window, WM_CREATE, 0, creationParam) != -1 &&
      !window->destroying) {
    return window->handle;
  }
  // Reached when WM_CREATE answered -1 or the procedure destroyed the window during creation. In
  // the latter case destroyWindow returns at once, because destroying is already set.
  destroyWindow(window);
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

BOOL DestroyWindow(HWND window) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Only the thread that owns the window's queue may destroy it, because destruction runs the
  // procedure.
  if (!record->queue->ownedByCallingThread()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  destroyWindow(record);
  return 1;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
    case WM_DEVICECHANGE:
    case WM_POWERBROADCAST:
      // Answering TRUE to WM_NCCREATE lets creation go on for a procedure that forwards it here.
      return 1;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A null procedure is answered with 0 instead of being called.
  return procedure == nullptr ? 0 : procedure(window, message, wParam, lParam);
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA:
      return record->userData.load();
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(record->procedure.load());
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(record->instance);
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  std::shared_ptr<WindowRecord> record = findWindow(window);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA:
      return record->userData.exchange(value);
    case GWLP_WNDPROC:
      // A null procedure is refused, so callWindowProcedure always has one to call. GWLP_HINSTANCE
      // also reaches ERROR_INVALID_INDEX, because it cannot be set.
      if (value == 0) break;
      return reinterpret_cast<LONG_PTR>(record->procedure.exchange(reinterpret_cast<WNDPROC>(value)));
    default:
      break;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

BOOL IsWindow(HWND window) { return findWindow(window) != nullptr ? 1 : 0; }

HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName) {
  std::shared_ptr<WindowClassRecord> wantedClass;
  if (className != nullptr) {
    wantedClass = findWindowClass(className);
    if (wantedClass == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
  }
  // Handles grow in creation order, so "after" acts as a numeric threshold and null (0) starts
  // from the first. Example: children 0x10000, 0x10004 and 0x10008 with after 0x10004 leave only
  // 0x10008.
  const uintptr_t start = reinterpret_cast<uintptr_t>(after);
  for (const auto& window : windowsWhere([&](const WindowRecord& record) {
         return record.parent == parent && reinterpret_cast<uintptr_t>(record.handle) > start;
       })) {
    // The class is compared by record: a class unregistered and registered again under the same
    // name does not match windows of the old one.
    if (wantedClass != nullptr && window->windowClass != wantedClass) continue;
    if (windowName != nullptr && !sameTitle(window->title, windowName)) continue;
    return window->handle;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL SetForegroundWindow(HWND window) {
  if (findWindow(window) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return 1;
}
