// A writer process killed at random moments while it saves settings: every time, the value read
// back afterwards is one whole block it wrote, never a mixture or a damaged key.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "driver/registry/settings_registry.h"
#include "driver/registry/tests/settings_fixture.h"

namespace {

// Starts the writer with its stdout on a pipe; returns its pid and the pipe's read end.
pid_t StartWriter(const std::string& folder, int32_t firstValue, int* ready) {
  const std::string path(std::begin(kTestInstancePath), std::end(kTestInstancePath) - 1);
  const std::string first = std::to_string(firstValue);
  const char* argv[] = {PELLOX_SETTINGS_WRITER, folder.c_str(), path.c_str(), first.c_str(), nullptr};
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  *ready = pipeEnds[0];
  return child;
}

TEST_F(SettingsRegistryTest, AWriterKilledAtAnyMomentLeavesOneWholeBlock) {
  constexpr int kRounds = 30;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pauseMicroseconds(0, 5000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  int32_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    int ready = -1;
    const pid_t writer = StartWriter(folder.path(), next, &ready);
    ASSERT_GT(writer, 0);
    char byte = 0;
    ssize_t got;
    do {
      got = ::read(ready, &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready);
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_EQ(got, 1) << "the writer never saved (exit status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: a save failed";

    MixerSettings loaded;
    ASSERT_EQ(LoadSettings(pdo(), &loaded), STATUS_SUCCESS) << "round " << round;
    const int32_t value = loaded.word(0);
    EXPECT_GE(value, next) << "round " << round << ": this writer's first save is lost";
    for (size_t word = 1; word < kMixerSettingsWords; ++word) {
      ASSERT_EQ(loaded.word(word), value) << "round " << round << ", word " << word;
    }
    next = value + 1;
  }
}

}  // namespace
