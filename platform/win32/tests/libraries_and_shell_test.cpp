/*
 * Tests the Win32 library-loading and shell-execution layer on a POSIX host. The library tests
 * load a test shared object whose entry routine is expected to add an attach or detach line to a
 * log named by an environment variable. They check its reference count through LoadLibraryA and
 * FreeLibrary, lookup by name, and the codes GetLastError leaves. They also fetch the multimedia
 * scheduler routines from AVRT.dll at run time. The shell tests put a temporary folder holding an
 * argument-logging script at the front of PATH, start it through ShellExecuteA and
 * ShellExecuteExA, and check their success and failure answers.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/avrt.h"
#include "platform/win32/libraries.h"
#include "platform/win32/shell.h"
#include "platform/win32/system_libraries.h"
#include "platform/win32/system_time.h"
#include "platform/win32/thread_scheduling.h"
#include "platform/win32/win32_errors.h"

namespace {

// Makes a uniquely named folder under /tmp on construction and removes it with everything in it on
// destruction, so a test's files go when the object leaves scope.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    char pattern[] = "/tmp/pellox-win32-XXXXXX";
    // mkdtemp replaces the trailing X characters in the local array itself, so the name is copied
    // into path_ before the array goes out of scope.
    path_ = mkdtemp(pattern);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file into a string; when nothing can be read, the result is empty.
std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Asks for real-time scheduling on a throwaway thread, so a granted SCHED_FIFO ends with that
// thread and never sticks to the calling test thread.
bool realTimeAllowed() {
  bool allowed = false;
  std::thread probe([&] { allowed = requestRealTime(pthread_self(), 1); });
  probe.join();
  return allowed;
}

// Stays -1 if pthread_getschedparam fails.
int policyOfCallingThread() {
  int policy = -1;
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &policy, &parameters);
  return policy;
}

TEST(LibrariesTest, ASharedObjectIsAttachedOnceDetachedAtItsLastFreeAndFoundByName) {
  TemporaryFolder folder;
  const std::string log = folder.path() + "/dllmain.log";
  // Set before the first load, so the entry routine's attach call is already logged.
  setenv("PELLOX_TEST_DLLMAIN_LOG", log.c_str(), 1);
  HMODULE module = LoadLibraryA(PELLOX_TEST_LIBRARY);
  ASSERT_NE(module, nullptr);
  // A second load of the same object returns the same handle and raises its count to two, which is
  // why two frees are needed below.
  EXPECT_EQ(LoadLibraryA(PELLOX_TEST_LIBRARY), module);
  // Lookup uses the bare file name without letter case: the upper-case name here finds the module,
  // and the lower-case lookup after the last free finds nothing.
  EXPECT_EQ(GetModuleHandleA("LIBPELLOX_TEST_DLL_MAIN.SO"), module);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "answerOfTheLibrary"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "noSuchRoutine"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  char attached[64];
  // The one expected log line: "1 ", the module handle as %p, then a newline.
  std::snprintf(attached, sizeof attached, "1 %p\n", static_cast<void*>(module));
  EXPECT_EQ(contentsOf(log), attached) << "one attach, with the module's handle";
  EXPECT_TRUE(FreeLibrary(module));
  // The first free only takes the count from two to one, so the log must not change yet.
  EXPECT_EQ(contentsOf(log), attached) << "still used once";
  EXPECT_TRUE(FreeLibrary(module));
  char detached[64];
  std::snprintf(detached, sizeof detached, "0 %p\n", static_cast<void*>(module));
  EXPECT_EQ(contentsOf(log), std::string(attached) + detached);
  // A third free on a handle that is no longer loaded fails instead of going below zero.
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetModuleHandleA("libpellox_test_dll_main.so"), nullptr);

  // Makes the entry routine refuse the attach, so the load fails with ERROR_DLL_INIT_FAILED; both
  // variables are removed afterwards so later loads are not affected.
  setenv("PELLOX_TEST_DLLMAIN_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryA(PELLOX_TEST_LIBRARY), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  unsetenv("PELLOX_TEST_DLLMAIN_REFUSE");
  unsetenv("PELLOX_TEST_DLLMAIN_LOG");

  EXPECT_EQ(LoadLibraryA("/no/such/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A null name must still give a handle, the running program's own in Win32 terms.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

TEST(LibrariesTest, TheMultimediaSchedulerIsFoundAtRunTimeAndCanBeTakenAway) {
  // Probed first, because the expected outcome of joining "Pro Audio" depends on whether real-time
  // scheduling is permitted.
  const bool allowed = realTimeAllowed();
  HMODULE avrt = LoadLibraryA("AVRT.dll");
  ASSERT_NE(avrt, nullptr);
  auto join = reinterpret_cast<AvSetMmThreadCharacteristicsARoutine>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  auto raise = reinterpret_cast<AvSetMmThreadPriorityRoutine>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
  auto leave = reinterpret_cast<AvRevertMmThreadCharacteristicsRoutine>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  ASSERT_TRUE(join != nullptr && raise != nullptr && leave != nullptr);

  // The scheduler routines run on their own thread, so the policy they set never reaches the
  // test's main thread.
  std::thread member([&] {
    DWORD index = 0;
    EXPECT_EQ(join("Nonsense", &index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
    HANDLE task = join("Pro Audio", &index);
    // Without permission the join fails with ERROR_PRIVILEGE_NOT_HELD and the thread keeps
    // SCHED_OTHER.
    if (!allowed) {
      EXPECT_EQ(task, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
      EXPECT_EQ(policyOfCallingThread(), SCHED_OTHER);
      return;
    }
    ASSERT_NE(task, nullptr);
    // The first task joined by this thread gets index 1.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(policyOfCallingThread(), SCHED_FIFO);
    EXPECT_TRUE(raise(task, AVRT_PRIORITY_HIGH));
    EXPECT_FALSE(raise(task, static_cast<AVRT_PRIORITY>(3)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(leave(task));
    EXPECT_EQ(policyOfCallingThread(), SCHED_OTHER) << "back to what it had before";
    // A second revert on the same task handle fails, because the first one ended the task.
    EXPECT_FALSE(leave(task));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  });
  member.join();
  EXPECT_TRUE(FreeLibrary(avrt));

  // Marks the library absent, so even a name that exists fails with ERROR_MOD_NOT_FOUND; it is
  // marked present again so later tests can load it.
  setSystemLibraryPresent("avrt.dll", false);
  EXPECT_EQ(LoadLibraryA("avrt.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  setSystemLibraryPresent("avrt.dll", true);
}

class ShellTest : public ::testing::Test {
 protected:
  // The script is saved without the .exe the tests ask for, so a successful start shows the suffix
  // is dropped and the name searched along PATH.
  void SetUp() override {
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    setenv("PATH", (folder.path() + ":" + savedPath_).c_str(), 1);
    const std::string script = folder.path() + "/Pellox_Started";
    // Each run appends one line to started.log: every argument followed by '|', then a newline, so
    // /TOFRONT and "two words" give "/TOFRONT|two words|".
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> \"" << log() << "\"\necho >> \""
                          << log() << "\"\n";
    // The execute bits are needed for the shell to run the script.
    chmod(script.c_str(), 0755);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  std::string log() const { return folder.path() + "/started.log"; }
  // The started programs' lines, once `count` of them have run.
  std::string startedLines(size_t count) const {
    // Started programs run on their own, so the log is polled up to 5000 times with Sleep(1)
    // between tries; on timeout whatever is there is returned so the failing check can print it.
    for (int i = 0; i < 5000; ++i) {
      std::string text = contentsOf(log());
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      Sleep(1);
    }
    return contentsOf(log());
  }

  TemporaryFolder folder;

 private:
  std::string savedPath_;
};

TEST_F(ShellTest, AProgramNamedWithExeStartsWithItsParameters) {
  // Any answer above 32 means success; the parameter string is split like a command line, so the
  // quoted "two words" arrives as one argument.
  const auto answer = reinterpret_cast<uintptr_t>(
      ShellExecuteA(nullptr, nullptr, "Pellox_Started.exe", "/TOFRONT \"two words\"", nullptr, SW_SHOWNORMAL));
  EXPECT_GT(answer, 32u);
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.lpFile = "Pellox_Started.exe";
  info.lpParameters = "/TOFRONT";
  info.nShow = SW_SHOWNORMAL;
  EXPECT_TRUE(ShellExecuteExA(&info));
  EXPECT_GT(reinterpret_cast<uintptr_t>(info.hInstApp), 32u);
  // The two runs may finish in either order, so each line is searched for rather than compared by
  // position.
  const std::string lines = startedLines(2);
  EXPECT_NE(lines.find("/TOFRONT|two words|\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("/TOFRONT|\n"), std::string::npos) << lines;
}

TEST_F(ShellTest, FailuresAreAnsweredWithTheShellsValues) {
  // By default a case has no verb or folder and names the existing script, so each case changes
  // only the one field it tests.
  struct Case {
    const char* verb = nullptr;
    const char* file = "Pellox_Started.exe";
    const char* directory = nullptr;
    uintptr_t answer;
    DWORD error;
  };
  const Case cases[] = {
      {.file = "Pellox_NoSuchProgram.exe", .answer = SE_ERR_FNF, .error = ERROR_FILE_NOT_FOUND},
      {.file = "", .answer = SE_ERR_FNF, .error = ERROR_FILE_NOT_FOUND},
      {.verb = "print", .answer = SE_ERR_NOASSOC, .error = 1155},
      {.directory = "/no/such/folder", .answer = SE_ERR_PNF, .error = ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // ShellExecuteA returns the code in place of a handle; ShellExecuteExA instead returns FALSE,
    // sets the last error and puts the same code in hInstApp.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, c.verb, c.file, nullptr, c.directory, SW_SHOW)), c.answer);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.lpVerb = c.verb;
    info.lpFile = c.file;
    info.lpDirectory = c.directory;
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.hInstApp), c.answer);
  }
  SHELLEXECUTEINFOA info{};
  // A cbSize other than the structure's size is refused before the file is looked at.
  info.cbSize = 100;
  info.lpFile = "Pellox_Started.exe";
  EXPECT_FALSE(ShellExecuteExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ShellExecuteExA(nullptr));
}

}  // namespace
