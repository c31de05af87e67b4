/*
 * Turns registry events about stored settings into sentences, and keeps those that still apply.
 * The constructor hooks hear into the registry and the destructor unhooks it. hear updates three
 * collections under one mutex and logs any new sentence after releasing it. current, callable from
 * any thread, reads the same collections under that mutex.
 */
#include "machine/host/settings_notes.h"

#include <cstdio>

namespace {

std::string Reason(NTSTATUS status) {
  switch (status) {
    case STATUS_DISK_FULL: return "the disk is full";
    case STATUS_ACCESS_DENIED: return "permission denied";
    case STATUS_OBJECT_PATH_NOT_FOUND: return "the folder is missing";
    case STATUS_UNKNOWN_REVISION: return "it was written by a later version";
    default: {
      char text[48];
      // Unlisted statuses print as eight upper-case hex digits with leading zeros, which fits the
      // 48-byte buffer.
      std::snprintf(text, sizeof text, "input/output error, status %08X", static_cast<unsigned>(status));
      return text;
    }
  }
}

void Log(const std::string& note) {
  std::fprintf(stderr, "pellox-machine: %s\n", note.c_str());
  std::fflush(stderr);
}

}  // namespace

SettingsNotes::SettingsNotes() {
  // The lambda holds this; the destructor's reset to nullptr is what stops calls into a destroyed
  // object.
  KiSetRegistryEventListener([this](const RegistryEvent& event) { hear(event); });
}

SettingsNotes::~SettingsNotes() { KiSetRegistryEventListener(nullptr); }

std::vector<std::string> SettingsNotes::current() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> notes = setAside_;
  // Set-aside notes come first in arrival order, then unread notes and unsaved notes, each sorted
  // by path as std::map orders them.
  for (const auto& [path, note] : unread_) notes.push_back(note);
  for (const auto& [path, note] : unsaved_) notes.push_back(note);
  return notes;
}

void SettingsNotes::hear(const RegistryEvent& event) {
  const std::string path = event.folder + "/" + event.fileName;
  std::string said;
  {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
      case RegistryEventKind::Read:
        unread_.erase(path);
        // A good read also clears a FolderUnreadable note kept under the folder's path, since the
        // folder was readable after all.
        unread_.erase(event.folder);
        break;
      case RegistryEventKind::Written:
        unread_.erase(path);
        unread_.erase(event.folder);
        // Only a write clears an unsaved note; a read leaves it in place.
        unsaved_.erase(path);
        break;
      case RegistryEventKind::SetAside:
        said = NT_SUCCESS(event.status)
                   ? "the stored settings " + path + " were damaged; kept aside as " + event.folder + "/" +
                         event.keptAs + "; the device starts with factory settings"
                   : "the stored settings " + path + " are damaged and could not be set aside (" +
                         Reason(event.status) + "); the device starts with factory settings";
        // Never cleared or deduplicated: each set-aside event adds and logs a note for the rest of
        // the run.
        setAside_.push_back(said);
        break;
      case RegistryEventKind::ReadFailed:
        // A repeat failure for a key already noted stays silent, so the log gets one line per key
        // until a good read or write clears it.
        if (unread_.contains(path)) break;
        said = unread_[path] = "the stored settings " + path + " cannot be read (" + Reason(event.status) +
                               "); the device uses factory settings and does not save over them";
        break;
      case RegistryEventKind::FolderUnreadable:
        // Unlike the key cases, nothing is checked first: each event replaces the folder's note
        // and logs it again.
        said = unread_[event.folder] = "the registry folder " + event.folder + " cannot be read (" +
                                       Reason(event.status) + "); devices start with factory settings";
        break;
      case RegistryEventKind::WriteFailed:
        if (unsaved_.contains(path)) break;
        said = unsaved_[path] = "the settings could not be saved to " + path + " (" + Reason(event.status) +
                                "); changes last until the device is unplugged";
        break;
    }
  }
  // Logged after the mutex is released, so the write to standard error never holds up current or
  // other events.
  if (!said.empty()) Log(said);
}
