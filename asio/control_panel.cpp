/*
 * Finds the control panel program beside this module and brings its window forward, or starts the
 * program. The pipe server is started first, so the panel has a listener for its rate and size
 * messages.
 */
#include "asio/control_panel.h"

#include <dlfcn.h>
#include <unistd.h>

#include "asio/pipe_server.h"
#include "platform/win32/messages.h"
#include "platform/win32/shell.h"
#include "platform/win32/window.h"

std::string panelProgramIn(const std::string& folder) {
  const std::string beside = folder + "/" + kInstalledPanelName;
  // An empty folder never joins to a path: the bare program name is used instead.
  return !folder.empty() && access(beside.c_str(), X_OK) == 0 ? beside : kPanelProgram;
}

std::string panelProgram() {
  Dl_info module{};
  // Asking for the address of a function in this module yields this module's own file.
  if (dladdr(reinterpret_cast<void*>(&openControlPanel), &module) == 0 || module.dli_fname == nullptr) {
    return kPanelProgram;
  }
  const std::string file = module.dli_fname;
  const size_t slash = file.rfind('/');
  // A file name without a slash gives an empty folder, and so the bare program name.
  return panelProgramIn(slash == std::string::npos ? std::string() : file.substr(0, slash));
}

ASIOError openControlPanel() {
  if (!pipeServerRunning() && !startPipeServer()) return ASE_OK;
  const std::string program = panelProgram();
  HWND panel = FindWindowExA(nullptr, nullptr, kPanelWindowClass, nullptr);
  // The window may not exist yet right after the launch, so the second search can still come back
  // empty.
  if (panel == nullptr) {
    ShellExecuteA(nullptr, nullptr, program.c_str(), kPanelParameters, nullptr, SW_SHOWNORMAL);
    panel = FindWindowExA(nullptr, nullptr, kPanelWindowClass, nullptr);
  }
  if (panel != nullptr) {
    PostMessageA(panel, WM_SHOWWINDOW, 9, 0);
    if (SetForegroundWindow(panel)) return ASE_OK;
  }
  // Reached when no window was found or it could not be brought to the front. This start hands the
  // command line to a panel that is already running.
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_DEFAULT;
  info.lpFile = program.c_str();
  info.lpParameters = kPanelParameters;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExA(&info);
  return ASE_OK;
}
