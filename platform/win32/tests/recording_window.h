#pragma once
// Test helper: a window class whose procedure records what it receives, on which thread, and
// (for a device-interface broadcast) a copy of the record lParam points to, taken while the
// procedure runs. The recorder travels as the creation parameter into GWLP_USERDATA.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/device_notifications.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"

struct ReceivedMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  std::thread::id thread;
  // A device-interface broadcast's record, when lParam carried one.
  DWORD size = 0;
  DWORD deviceType = 0;
  GUID interfaceClass{};
  std::string name;
};

class Recorder {
 public:
  // What the procedure answers for a message instead of the default procedure.
  std::map<UINT, LRESULT> answers;
  // Called (on the window's thread) after each message is recorded.
  std::function<void(HWND, UINT, WPARAM, LPARAM)> onMessage;

  std::vector<ReceivedMessage> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<UINT> numbers() const {
    std::vector<UINT> numbers;
    for (const ReceivedMessage& message : received()) numbers.push_back(message.message);
    return numbers;
  }
  std::vector<ReceivedMessage> of(UINT number) const {
    std::vector<ReceivedMessage> found;
    for (const ReceivedMessage& message : received()) {
      if (message.message == number) found.push_back(message);
    }
    return found;
  }

  static LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      SetWindowLongPtrA(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams));
    }
    auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (recorder == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    recorder->record(message, wParam, lParam);
    if (recorder->onMessage) recorder->onMessage(window, message, wParam, lParam);
    auto answer = recorder->answers.find(message);
    return answer != recorder->answers.end() ? answer->second : DefWindowProcA(window, message, wParam, lParam);
  }

 private:
  void record(UINT message, WPARAM wParam, LPARAM lParam) {
    ReceivedMessage received;
    received.message = message;
    received.wParam = wParam;
    received.thread = std::this_thread::get_id();
    if (message == WM_DEVICECHANGE && lParam != 0) {
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
      received.size = header->dbch_size;
      received.deviceType = header->dbch_devicetype;
      if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
        received.interfaceClass = broadcast->dbcc_classguid;
        received.name = broadcast->dbcc_name;
      }
    }
    std::lock_guard lock(mutex_);
    received_.push_back(received);
  }

  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> received_;
};

// Registers the recording class for the length of a test.
class RecordingClass {
 public:
  static constexpr const char* kName = "PelloxRecordingWindow";

  RecordingClass() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = Recorder::procedure;
    windowClass.lpszClassName = kName;
    atom_ = RegisterClassA(&windowClass);
    EXPECT_NE(atom_, 0);
  }
  ~RecordingClass() { EXPECT_TRUE(UnregisterClassA(kName, nullptr)) << "a test left a window behind"; }
  RecordingClass(const RecordingClass&) = delete;
  RecordingClass& operator=(const RecordingClass&) = delete;

  ATOM atom() const { return atom_; }

  // A window of the class on the calling thread; parent HWND_MESSAGE for a message-only one.
  static HWND create(Recorder* recorder, HWND parent = nullptr, const char* title = "") {
    HWND window = CreateWindowExA(0, kName, title, 0, 0, 0, 0, 0, parent, nullptr, nullptr, recorder);
    EXPECT_NE(window, nullptr);
    return window;
  }

 private:
  ATOM atom_ = 0;
};
