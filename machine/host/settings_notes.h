#pragma once
// What the machine says about its stored settings. The registry reports every read and write of
// a key file (KiSetRegistryEventListener); this turns the ones that went wrong into sentences for
// the user, says each new one in the machine's log (its standard error) and keeps those still
// true for `status`: a damaged file set aside, a key or folder that cannot be read, a settings
// write that failed. A later good read or write of the same key takes its note back.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"

class SettingsNotes {
 public:
  // Listens to the registry until destroyed.
  SettingsNotes();
  ~SettingsNotes();
  SettingsNotes(const SettingsNotes&) = delete;
  SettingsNotes& operator=(const SettingsNotes&) = delete;

  // Any thread: the notes in force, oldest first.
  std::vector<std::string> current() const;

 private:
  void hear(const RegistryEvent& event);

  mutable std::mutex mutex_;
  std::vector<std::string> setAside_;           // for the machine's whole run
  std::map<std::string, std::string> unread_;   // key or folder path -> note
  std::map<std::string, std::string> unsaved_;  // key path -> note
};
