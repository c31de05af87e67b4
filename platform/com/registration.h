#pragma once
// Where hosts find in-process servers and ASIO drivers: the two facts an installer records, kept
// in a small text file in the form of the registry keys they stand for:
//
//   [CLSID\{2992D59A-A735-4454-BE43-2EC15CA143B9}\InprocServer32]
//   Path=/usr/local/lib/pellox/Pellox_USBasio.so
//   [ASIO\Pellox USB]
//   CLSID={2992D59A-A735-4454-BE43-2EC15CA143B9}
//   Description=TALVOR Pellox ASIO DRIVER
//
// The file read is $PELLOX_COM_REGISTRATION when set; otherwise the user's
// ($XDG_CONFIG_HOME/pellox/registration.ini, ~/.config/... without it) over the system's
// (/etc/pellox/registration.ini), the user's entries winning.

#include <map>
#include <string>
#include <vector>

#include "platform/base/guiddef.h"

struct AsioDriverEntry {
  std::string name;
  CLSID classId{};
  std::string description;
};

struct Registration {
  std::map<std::string, std::string> serverPaths;  // by class identifier text (guidToString)
  std::vector<AsioDriverEntry> asioDrivers;        // in file order, one per name

  // The library registered for `classId`, or "".
  std::string serverPath(const CLSID& classId) const;
  // Adds or replaces (by name, and the server by class identifier).
  void addServer(const CLSID& classId, const std::string& path);
  void addAsioDriver(const AsioDriverEntry& driver);
  // Removes the driver of that name and its class's server; false when there was none.
  bool removeAsioDriver(const std::string& name);
};

// The files read, most important first (the environment's alone when it is set).
std::vector<std::string> RegistrationFiles();
// The user's file, or the system's for root: where an install writes by default.
std::string DefaultRegistrationFile();

// Reads one file; a missing file is an empty registration. False with a sentence in *error for a
// file that cannot be read or has a line that is none of a section, a key=value, a comment (#)
// or blank; an entry whose class identifier does not parse is such a line too.
bool ReadRegistration(const std::string& file, Registration* registration, std::string* error);
// The registrations of RegistrationFiles() merged; files that cannot be read are skipped.
Registration ReadRegistrations();
// Writes the file atomically (a temporary beside it, renamed over it), making its folder.
bool WriteRegistration(const std::string& file, const Registration& registration, std::string* error);
