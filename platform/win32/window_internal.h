#pragma once
// Inside the window stand-in: the records behind window and class handles, shared by the files
// that create windows, move messages and route broadcasts. Not for programs.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/message_queue.h"
#include "platform/win32/window_types.h"

struct WindowClassRecord {
  std::string name;
  ATOM atom;
  UINT style;
  WNDPROC procedure;
  HINSTANCE instance;
  std::atomic<int> windows{0};  // windows created from the class and not yet destroyed
};

struct WindowRecord {
  HWND handle;
  std::shared_ptr<WindowClassRecord> windowClass;
  std::string title;
  HWND parent;  // null for a top-level window, HWND_MESSAGE for a message-only one
  HINSTANCE instance;
  std::shared_ptr<MessageQueue> queue;
  std::atomic<WNDPROC> procedure;
  std::atomic<LONG_PTR> userData{0};
  std::atomic<bool> destroying{false};  // DestroyWindow has begun; the handle stays valid until WM_NCDESTROY returns

  bool topLevel() const { return parent == nullptr; }
};

// window_classes.cpp. Any thread. The class named (or given by atom), or null.
std::shared_ptr<WindowClassRecord> findWindowClass(LPCSTR nameOrAtom);
bool sameClassName(const std::string& a, const std::string& b);

// window.cpp. Any thread. The window behind a handle (until its WM_NCDESTROY has returned), or null.
std::shared_ptr<WindowRecord> findWindow(HWND window);
// Any thread. The live top-level windows of the process, in creation order.
std::vector<std::shared_ptr<WindowRecord>> topLevelWindows();
// The window's thread. Calls the window's current procedure.
LRESULT callWindowProcedure(const WindowRecord& window, UINT message, WPARAM wParam, LPARAM lParam);
// The thread of `queue`, as it ends: destroys the windows it still owns.
void destroyWindowsOfEndingThread(const MessageQueue& queue);

// messages.cpp. The queue's thread: answers every message other threads sent to it.
void answerSentMessages(MessageQueue& queue);
// Any thread. Posts to a live window's queue; false when the window or its thread is gone.
bool postToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> payload);

// device_notifications.cpp. Any thread, holding no lock of this layer. Listens for broadcasts while
// a registration or a top-level window exists, and stops listening when none is left.
void updateBroadcastListening();
// The window is destroyed: no more broadcasts for it.
void forgetDeviceNotificationsOf(HWND window);
