// pellox-com-register: what an installer does for an in-process server and an ASIO driver.
//   pellox-com-register --library PATH --clsid {GUID} --asio NAME --description TEXT [--file F]
//   pellox-com-register --remove --asio NAME [--file F]
// Without --file it writes the user's registration, or the system's when run as root.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/registration.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pellox-com-register --library PATH --clsid {GUID} --asio NAME --description TEXT [--file F]\n"
               "       pellox-com-register --remove --asio NAME [--file F]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library, classText, name, description, file;
  bool remove = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--remove") {
      remove = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--library") {
      library = value;
    } else if (option == "--clsid") {
      classText = value;
    } else if (option == "--asio") {
      name = value;
    } else if (option == "--description") {
      description = value;
    } else if (option == "--file") {
      file = value;
    } else {
      return usage();
    }
  }
  if (name.empty() || (!remove && (library.empty() || classText.empty()))) return usage();
  if (file.empty()) file = DefaultRegistrationFile();

  Registration registration;
  std::string error;
  if (!ReadRegistration(file, &registration, &error)) {
    std::fprintf(stderr, "pellox-com-register: %s\n", error.c_str());
    return 1;
  }
  if (remove) {
    if (!registration.removeAsioDriver(name)) std::fprintf(stderr, "pellox-com-register: %s was not registered\n", name.c_str());
  } else {
    std::optional<GUID> classId = guidFromString(classText);
    if (!classId || library[0] != '/') {
      std::fprintf(stderr, "pellox-com-register: needs a class identifier and an absolute library path\n");
      return 2;
    }
    registration.addServer(*classId, library);
    registration.addAsioDriver({name, *classId, description});
  }
  if (!WriteRegistration(file, registration, &error)) {
    std::fprintf(stderr, "pellox-com-register: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s %s in %s\n", remove ? "removed" : "registered", name.c_str(), file.c_str());
  return 0;
}
