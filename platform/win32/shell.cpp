/*
 * Carries out the shell's "open" request on a POSIX host. start checks the verb, the working
 * directory and the file name, turns the parameter string into an argument vector, and launches
 * the program with posix_spawnp. ShellExecuteA returns start's numeric answer as a handle value.
 * ShellExecuteExA first checks the record's size and mask, stores the same answer in hInstApp and,
 * for an answer of 32 or below, turns it into the thread's last error through errorOf. A detached
 * thread waits on each started child so its exit status is collected.
 */
#include "platform/win32/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_errors.h"

extern char** environ;

namespace {

// The last-error value errorOf gives for an unknown verb.
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

std::string programNameOf(const std::string& file) {
  // Drops a trailing ".exe" in any letter case, but only when something comes before it:
  // "Tool.EXE" becomes "Tool", while ".exe" alone (size 4) stays as it is.
  if (file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".exe") == 0) return file.substr(0, file.size() - 4);
  return file;
}

std::vector<std::string> splitParameters(LPCSTR parameters) {
  std::vector<std::string> words;
  if (parameters == nullptr) return words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  // Splits at unquoted spaces. A double quote toggles quoting and is dropped, but it still marks a
  // word, so `a "" b` gives "a", "", "b". Runs of spaces give no empty words.
  for (const char* c = parameters; *c != '\0'; ++c) {
    if (*c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (*c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += *c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Starts the program; 33 on success, else the shell's error value.
uintptr_t start(LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory) {
  // A null verb counts as "open"; any other verb fails before anything else is checked.
  if (verb != nullptr && strcasecmp(verb, "open") != 0) return SE_ERR_NOASSOC;
  if (file == nullptr || file[0] == '\0') return SE_ERR_FNF;
  if (directory != nullptr && directory[0] != '\0') {
    struct stat info {};
    // Checked before spawning so a missing or non-directory path gives SE_ERR_PNF; a failing chdir
    // action would instead come back through posix_spawnp's error and map to one of the values
    // below.
    if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return SE_ERR_PNF;
  }
  const std::string program = programNameOf(file);
  std::vector<std::string> words = splitParameters(parameters);
  std::vector<char*> arguments;
  // argv[0] is the name without ".exe". `program` and `words` must outlive the spawn call, because
  // the vector holds pointers into their buffers.
  arguments.push_back(const_cast<char*>(program.c_str()));
  for (std::string& word : words) arguments.push_back(word.data());
  // posix_spawnp needs the argument vector to end with a null pointer.
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes into `directory` before exec; the parent's working directory is left alone.
  if (directory != nullptr && directory[0] != '\0') posix_spawn_file_actions_addchdir_np(&actions, directory);
  pid_t child = 0;
  // posix_spawnp searches PATH when the name has no slash, and returns an errno value rather than
  // setting errno.
  const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    if (failed == EACCES) return SE_ERR_ACCESSDENIED;
    if (failed == ENOMEM || failed == EAGAIN) return SE_ERR_OOM;
    // Every other error, ENOENT among them, reads as file not found.
    return SE_ERR_FNF;
  }
  // Reaps the child in the background so it does not remain a zombie; the thread captures only the
  // pid.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return 33;
}

// Maps start's failure answers to last-error values; any unlisted answer, SE_ERR_FNF included,
// becomes ERROR_FILE_NOT_FOUND.
DWORD errorOf(uintptr_t answer) {
  switch (answer) {
    case SE_ERR_PNF: return ERROR_PATH_NOT_FOUND;
    case SE_ERR_ACCESSDENIED: return ERROR_ACCESS_DENIED;
    case SE_ERR_OOM: return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

}  // namespace

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int) {
  return reinterpret_cast<HINSTANCE>(start(verb, file, parameters, directory));
}

BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
  // Only the default mask is accepted, so a caller asking for a process handle with
  // SEE_MASK_NOCLOSEPROCESS gets ERROR_INVALID_PARAMETER.
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA) || info->fMask != SEE_MASK_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uintptr_t answer = start(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory);
  info->hInstApp = reinterpret_cast<HINSTANCE>(answer);
  // No process handle is ever produced.
  info->hProcess = nullptr;
  // As with ShellExecuteA, answers of 32 and below are failures; start's only higher answer is 33.
  if (answer <= 32) {
    SetLastError(errorOf(answer));
    return 0;
  }
  return 1;
}
