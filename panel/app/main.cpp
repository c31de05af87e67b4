// pellox-panel: the control panel of the machine's USB audio device.
//
//   pellox-panel [/TOFRONT | /defaults]   the panel (a running panel is handed the command line)
//   pellox-panel --machine-status          prints the machine's status once and ends
//
// The machine is found as every client finds it (PELLOX_RUNTIME_DIR, else the user's runtime
// folder). Trace lines go to standard error.

#include <cstdio>
#include <memory>
#include <string>

#include "machine/host/machine_commands.h"
#include "machine/host/machine_folders.h"
#include "panel/app/audio_status_window.h"
#include "panel/app/panel_application.h"
#include "panel/app/single_instance.h"

namespace {

SingleInstance* claimedInstance = nullptr;

juce::JUCEApplicationBase* createPanel() { return new PelloxOEMPanel(claimedInstance); }

// The command line as the framework gives it to the application: the words joined by spaces,
// a word holding a space in double quotes.
std::string commandLineOf(int argc, char* argv[]) {
  juce::StringArray words;
  for (int i = 1; i < argc; ++i) words.add(juce::String(juce::CharPointer_UTF8(argv[i])));
  juce::String line;
  for (const juce::String& word : words) {
    line << (word.containsChar(' ') && !word.isQuotedString() ? word.quoted('"') : word) << ' ';
  }
  return line.trim().toStdString();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::string(argv[1]) == kMachineStatusOption) return ShowStatus(ResolveMachineFolders(), 0);

  auto instance = std::make_unique<SingleInstance>(ResolveMachineFolders().runtime);
  std::string error;
  switch (instance->claim(&error)) {
    case SingleInstance::Claim::Taken:
      if (!instance->handOver(commandLineOf(argc, argv))) {
        std::fprintf(stderr, "pellox-panel: a panel runs but did not take the command line\n");
        return 1;
      }
      return 0;
    case SingleInstance::Claim::Unusable:
      std::fprintf(stderr, "pellox-panel: %s; this panel runs without its single-instance guard\n", error.c_str());
      instance.reset();
      break;
    case SingleInstance::Claim::Claimed:
      break;
  }
  claimedInstance = instance.get();
  juce::JUCEApplicationBase::createInstance = &createPanel;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
