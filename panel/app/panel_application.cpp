#include "panel/app/panel_application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "machine/host/machine_folders.h"
#include "panel/app/audio_status_window.h"
#include "panel/app/single_instance.h"
#include "platform/ipc/kernel_transport.h"
#include "platform/ipc/socket_transport.h"
#include "platform/win32/named_pipes.h"

namespace {

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

PanelCommand panelCommandOf(const juce::String& commandLine) {
  if (commandLine.equalsIgnoreCase("/default") || commandLine.equalsIgnoreCase("/defaults")) {
    return PanelCommand::Defaults;
  }
  if (commandLine.equalsIgnoreCase("/TOFRONT")) return PanelCommand::ToFront;
  return PanelCommand::None;
}

PelloxOEMPanel::PelloxOEMPanel(SingleInstance* instance) : instance_(instance) {}
PelloxOEMPanel::~PelloxOEMPanel() = default;

bool PelloxOEMPanel::connectToMachine() {
  const MachineFolders folders = ResolveMachineFolders();
  setNamedPipeFolder(folders.runtime + "/pipes");
  std::shared_ptr<SocketTransport> transport;
  // A machine that stops answering fails the panel's requests after a while instead of holding
  // its window for good.
  if (!NT_SUCCESS(SocketTransport::connect(folders.kernelSocket(), &transport, std::chrono::seconds(10)))) {
    if (!notedNoMachine_) {
      juce::Logger::writeToLog("no machine is running (nothing listens on " + juce::String(folders.kernelSocket()) +
                               "): the panel shows no device until one starts");
    }
    notedNoMachine_ = true;
    return false;
  }
  transport_ = std::make_unique<KernelTransportScope>(transport);
  return true;
}

void PelloxOEMPanel::timerCallback() {
  if (!connectToMachine()) return;
  stopTimer();
  juce::Logger::writeToLog("machine found");
  if (MainComponent* mixer = mainWindow_ != nullptr ? mainWindow_->mixer() : nullptr) mixer->restartDeviceListener();
}

// SIGTERM and SIGINT end the panel as a system shutdown would: the window position is kept.
void PelloxOEMPanel::watchTerminationSignals() {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  juce::LinuxEventLoop::registerFdCallback(terminationPipe[0], [this](int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) > 0) {
    }
    systemRequestedQuit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void PelloxOEMPanel::initialise(const juce::String& commandLine) {
  watchTerminationSignals();
  if (!connectToMachine()) startTimer(1000);
  if (instance_ != nullptr) {
    instance_->watch([this](const std::string& handed) { anotherInstanceStarted(juce::String(handed)); });
  }
  mainWindow_ = std::make_unique<MainWindow>(getApplicationName() + " - v" + getApplicationVersion());
  MainComponent* mixer = mainWindow_->mixer();
  if (mixer != nullptr) mixer->onAudioSettings = [this] { openAudioSettings(); };
  const PanelCommand command = panelCommandOf(commandLine);
  if (mixer != nullptr && command == PanelCommand::Defaults) resetToDefaults(*mixer);
  if (command == PanelCommand::ToFront) {
    if (mixer != nullptr) mixer->stopTimer(MainComponent::kStartHiddenTimer);
    mainWindow_->toFront(true);
  }
}

void PelloxOEMPanel::shutdown() {
  stopTimer();
  audioSettings_.reset();
  if (mainWindow_ != nullptr) {
    if (MainComponent* mixer = mainWindow_->mixer()) {
      mixer->setWindowPosition(mainWindow_->getWindowStateAsString());
      mixer->settings().save();
    }
    mainWindow_.reset();
  }
  if (terminationPipe[0] >= 0) juce::LinuxEventLoop::unregisterFdCallback(terminationPipe[0]);
  transport_.reset();
}

void PelloxOEMPanel::anotherInstanceStarted(const juce::String& commandLine) {
  if (mainWindow_ == nullptr) return;
  MainComponent* mixer = mainWindow_->mixer();
  const PanelCommand command = panelCommandOf(commandLine);
  juce::Logger::writeToLog("another start: \"" + commandLine + "\"");
  if (mixer != nullptr && command == PanelCommand::Defaults) {
    resetToDefaults(*mixer);
  } else if (command == PanelCommand::ToFront) {
    mainWindow_->setVisible(true);
    if (mixer != nullptr) mixer->setVisible(true);
    mainWindow_->toFront(true);
  }
}

void PelloxOEMPanel::resetToDefaults(MainComponent& mixer) {
  mixer.applyFactoryDefaults();
  mixer.setWindowPosition({});
}

void PelloxOEMPanel::openAudioSettings() {
  if (audioSettings_ == nullptr) audioSettings_ = std::make_unique<AudioStatusWindow>();
  audioSettings_->setVisible(true);
  audioSettings_->toFront(true);
}

PelloxOEMPanel::MainWindow::MainWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colour(0xffd3d3d3), juce::DocumentWindow::closeButton, true) {
  setUsingNativeTitleBar(true);
  setContentOwned(new MainComponent(), true);
  centreWithSize(getWidth(), getHeight());
  setVisible(true);
  if (!isOnDesktop()) return;
  setResizable(true, true);
  const int m = getLookAndFeel().getDefaultMenuBarHeight();
  const double w = getWidth();
  const double h = getHeight();
  const double ratio = w / (h - m);
  constrainer_ = std::make_unique<BorderBoundsConstrainer>();
  // Not handed to the framework: on X it would only pass the size limits to the window manager,
  // less the frame, as hints that keep the window from its largest size. resized() applies it.
  constrainer_->menuBarHeight = m;
  // The bounds a constrainer is handed are the client area's (the native title bar and frame lie
  // outside them), so no frame is taken off here.
  constrainer_->frameBorder = {};
  constrainer_->setFixedAspectRatio(std::max(ratio, 0.0));
  const int minimumWidth = static_cast<int>(std::max(w, 0.0));
  const int minimumHeight = static_cast<int>(std::max(w / ratio, 0.0));
  constrainer_->setSizeLimits(minimumWidth, minimumHeight, std::max(minimumWidth, static_cast<int>(2 * w)),
                              std::max(minimumHeight, static_cast<int>(2 * w / ratio)));
  if (MainComponent* content = mixer()) {
    const juce::ScopedValueSetter<bool> restoring(constraining_, true);
    if (restoreWindowStateFromString(content->getWindowPosition())) {
      // A stored size the face cannot have (an older or edited file) is brought within bounds.
      juce::Rectangle<int> restored = getBounds();
      constrainer_->checkBounds(restored, restored, juce::Desktop::getInstance().getDisplays().getTotalBounds(true),
                                false, false, false, false);
      setBounds(restored);
    }
  }
  settle(getBounds());
}

void PelloxOEMPanel::MainWindow::settle(juce::Rectangle<int> bounds) {
  if (bounds == settled_) return;
  settled_ = bounds;
  juce::Logger::writeToLog("window at " + bounds.toString());
}

// An X window manager resizes a window with a native title bar on its own: each new size is put
// through the constrainer here, as a drag of the bottom-right corner, so the face keeps its ratio
// and limits and the window its centre.
void PelloxOEMPanel::MainWindow::resized() {
  juce::DocumentWindow::resized();
  const juce::Rectangle<int> now = getBounds();
  const bool sameSize = now.getWidth() == settled_.getWidth() && now.getHeight() == settled_.getHeight();
  if (constrainer_ == nullptr || constraining_ || sameSize) {
    if (!constraining_) settle(now);
    return;
  }
  juce::Rectangle<int> wanted = now;
  constrainer_->checkBounds(wanted, settled_, juce::Desktop::getInstance().getDisplays().getTotalBounds(true), false,
                            false, true, true);
  settle(wanted);
  if (wanted == now) return;
  // Applied once the framework has finished with the window manager's change: set from inside its
  // handling, the new place can be lost to the change still being taken in.
  juce::MessageManager::callAsync([self = juce::Component::SafePointer<MainWindow>(this), wanted] {
    if (self == nullptr) return;
    const juce::ScopedValueSetter<bool> applying(self->constraining_, true);
    self->setBounds(wanted);
  });
}

// A move alone settles the new place; a resize (which may move too) is left to resized().
void PelloxOEMPanel::MainWindow::moved() {
  juce::DocumentWindow::moved();
  if (!constraining_ && getWidth() == settled_.getWidth() && getHeight() == settled_.getHeight()) settle(getBounds());
}

PelloxOEMPanel::MainWindow::~MainWindow() = default;

void PelloxOEMPanel::MainWindow::closeButtonPressed() {
  MainComponent* content = mixer();
  if (content != nullptr) content->setWindowPosition(getWindowStateAsString());
  setVisible(false);
  if (content != nullptr) content->setVisible(false);
}
