/*
 * Reads, merges and writes the registration text. ReadRegistration parses one file line by line
 * into a Registration, tracking the current section and, inside an ASIO section, a pointer to that
 * driver's entry. ReadRegistrations merges every file from least to most important.
 * WriteRegistration writes the same format back through a temporary file and a rename. Server
 * paths are keyed by guidToString's upper-case text, so lookups match however the file spelled the
 * identifier.
 */
#include "platform/com/registration.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Section names are matched against these. sizeof minus 1 is each one's length without the
// terminating NUL, and is used to cut the name or identifier out.
constexpr char kClassPrefix[] = "CLSID\\";
constexpr char kServerSuffix[] = "\\InprocServer32";
constexpr char kAsioPrefix[] = "ASIO\\";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string trimmed(const std::string& text) {
  // Strips spaces, tabs and carriage returns, so a file with CRLF line endings reads the same; a
  // blank line yields "".
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string Registration::serverPath(const CLSID& classId) const {
  auto found = serverPaths.find(guidToString(classId));
  return found != serverPaths.end() ? found->second : "";
}

void Registration::addServer(const CLSID& classId, const std::string& path) { serverPaths[guidToString(classId)] = path; }

// Replacing in place keeps the position where the name first appeared.
void Registration::addAsioDriver(const AsioDriverEntry& driver) {
  for (AsioDriverEntry& entry : asioDrivers) {
    if (entry.name == driver.name) {
      entry = driver;
      return;
    }
  }
  asioDrivers.push_back(driver);
}

bool Registration::removeAsioDriver(const std::string& name) {
  for (auto it = asioDrivers.begin(); it != asioDrivers.end(); ++it) {
    if (it->name != name) continue;
    // The server entry under this driver's class identifier is removed with it.
    serverPaths.erase(guidToString(it->classId));
    asioDrivers.erase(it);
    return true;
  }
  return false;
}

std::vector<std::string> RegistrationFiles() {
  if (std::string chosen = environment("PELLOX_COM_REGISTRATION"); !chosen.empty()) return {chosen};
  std::vector<std::string> files;
  std::string config = environment("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME wins over HOME; with neither set, only the system file is listed.
  if (config.empty() && !environment("HOME").empty()) config = environment("HOME") + "/.config";
  if (!config.empty()) files.push_back(config + "/pellox/registration.ini");
  files.push_back("/etc/pellox/registration.ini");
  return files;
}

std::string DefaultRegistrationFile() {
  const std::vector<std::string> files = RegistrationFiles();
  // For root without the override, files.back() is /etc/pellox/registration.ini; with the
  // override, the list holds only that one file.
  return geteuid() == 0 && environment("PELLOX_COM_REGISTRATION").empty() ? files.back() : files.front();
}

bool ReadRegistration(const std::string& file, Registration* registration, std::string* error) {
  std::ifstream input(file);
  if (!input) {
    // An open failure on a file that does not exist gives an empty registration; a file that
    // exists but cannot be opened is an error.
    if (!std::filesystem::exists(file)) return true;
    *error = "cannot read " + file;
    return false;
  }
  std::string section;
  AsioDriverEntry* driver = nullptr;
  std::string line;
  for (int number = 1; std::getline(input, line); ++number) {
    const std::string text = trimmed(line);
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (text.empty() || text[0] == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      section = text.substr(1, text.size() - 2);
      driver = nullptr;
      if (startsWith(section, kAsioPrefix)) {
        // A repeated section name replaces the earlier entry with an empty one. The pointer is
        // looked up afresh afterwards because push_back may have moved the vector's elements.
        registration->addAsioDriver({section.substr(sizeof kAsioPrefix - 1), {}, ""});
        for (AsioDriverEntry& entry : registration->asioDrivers) {
          if (entry.name == section.substr(sizeof kAsioPrefix - 1)) driver = &entry;
        }
      } else if (!(startsWith(section, kClassPrefix) && endsWith(section, kServerSuffix))) {
        *error = where + "unknown section [" + section + "]";
        return false;
      }
      continue;
    }
    const size_t equals = text.find('=');
    // A key line before any section is refused.
    if (equals == std::string::npos || section.empty()) {
      *error = where + "expected a [section] or a key=value line";
      return false;
    }
    const std::string key = trimmed(text.substr(0, equals));
    const std::string value = trimmed(text.substr(equals + 1));
    // Only ASIO sections set `driver`, so CLSID and Description are accepted there, and Path only
    // in a class section.
    if (driver != nullptr && key == "CLSID") {
      std::optional<GUID> classId = guidFromString(value);
      if (!classId) {
        *error = where + "not a class identifier: " + value;
        return false;
      }
      driver->classId = *classId;
    } else if (driver != nullptr && key == "Description") {
      driver->description = value;
    } else if (driver == nullptr && key == "Path") {
      // Takes the text between prefix and suffix: a 59-character section of 6 + 38 + 15 gives
      // substr(6, 38), the braced identifier.
      const std::string classText =
          section.substr(sizeof kClassPrefix - 1, section.size() - (sizeof kClassPrefix - 1) - (sizeof kServerSuffix - 1));
      std::optional<GUID> classId = guidFromString(classText);
      if (!classId) {
        *error = where + "not a class identifier: " + classText;
        return false;
      }
      registration->addServer(*classId, value);
    } else {
      *error = where + "unknown key " + key;
      return false;
    }
  }
  return true;
}

Registration ReadRegistrations() {
  Registration merged;
  const std::vector<std::string> files = RegistrationFiles();
  // The least important first, so that the more important ones replace its entries.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    std::string ignored;
    Registration one;
    // A file that cannot be read, or that has any bad line, contributes nothing, since its partial
    // result in `one` is dropped.
    if (!ReadRegistration(*file, &one, &ignored)) continue;
    for (const auto& [classText, path] : one.serverPaths) merged.serverPaths[classText] = path;
    // Drivers are merged by name, so a name found in both files keeps the system file's position.
    for (const AsioDriverEntry& driver : one.asioDrivers) merged.addAsioDriver(driver);
  }
  return merged;
}

bool WriteRegistration(const std::string& file, const Registration& registration, std::string* error) {
  std::ostringstream text;
  text << "# Written by the installer; hosts read it to find in-process servers and ASIO drivers.\n";
  for (const auto& [classText, path] : registration.serverPaths) {
    text << "[" << kClassPrefix << classText << kServerSuffix << "]\nPath=" << path << "\n";
  }
  for (const AsioDriverEntry& driver : registration.asioDrivers) {
    text << "[" << kAsioPrefix << driver.name << "]\nCLSID=" << guidToString(driver.classId)
         << "\nDescription=" << driver.description << "\n";
  }
  std::error_code code;
  // The error_code overload keeps a failure here from throwing; opening the temporary then fails
  // and reports it.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), code);
  const std::string temporary = file + ".new." + std::to_string(getpid());
  {
    std::ofstream output(temporary, std::ios::trunc);
    output << text.str();
    // Flushed before the check so that a failed write shows in the stream's state.
    output.flush();
    if (!output) {
      *error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  // rename replaces the target in one step, so a reader sees either the old file or the new one,
  // whole.
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    *error = "cannot replace " + file;
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
