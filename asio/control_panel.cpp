#include "asio/control_panel.h"

#include "asio/pipe_server.h"
#include "platform/win32/messages.h"
#include "platform/win32/shell.h"
#include "platform/win32/window.h"

ASIOError openControlPanel() {
  if (!pipeServerRunning() && !startPipeServer()) return ASE_OK;
  HWND panel = FindWindowExA(nullptr, nullptr, kPanelWindowClass, nullptr);
  if (panel == nullptr) {
    ShellExecuteA(nullptr, nullptr, kPanelProgram, kPanelParameters, nullptr, SW_SHOWNORMAL);
    panel = FindWindowExA(nullptr, nullptr, kPanelWindowClass, nullptr);
  }
  if (panel != nullptr) {
    PostMessageA(panel, WM_SHOWWINDOW, 9, 0);
    if (SetForegroundWindow(panel)) return ASE_OK;
  }
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_DEFAULT;
  info.lpFile = kPanelProgram;
  info.lpParameters = kPanelParameters;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExA(&info);
  return ASE_OK;
}
