/*
 * Exercises SingleInstance in a fresh temporary folder. A second object in the same process finds
 * the lock taken, because flock locks belong to each open file description, and then hands its
 * line over. A socket file with nobody serving it refuses the hand-over and is replaced by the
 * next claim.
 */
#include "panel/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "panel/testing/juce_test_environment.h"

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellox-panel-instance-XXXXXX";
    // "/run" does not exist yet, so claim() must create it. TearDown removes the parent folder.
    folder_ = std::string(mkdtemp(pattern)) + "/run";
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(folder_).parent_path()); }
  std::string folder_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsCommandLineToTheFirst) {
  std::string error;
  SingleInstance first(folder_);
  ASSERT_EQ(first.claim(&error), SingleInstance::Claim::Claimed) << error;
  // The created folder must be owner-only, mode 0700.
  EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::vector<std::string> received;
  first.watch([&](const std::string& line) { received.push_back(line); });

  // handOver returns once the bytes are sent, before the first instance reads them. The empty line
  // must arrive too.
  for (const char* line : {"/TOFRONT", "/DEFAULTS", ""}) {
    SingleInstance later(folder_);
    ASSERT_EQ(later.claim(&error), SingleInstance::Claim::Taken);
    EXPECT_TRUE(later.handOver(line));
  }
  // acceptOne runs only while messages are pumped, so the received lines appear here and in order.
  ASSERT_TRUE(runMessagesUntil([&] { return received.size() == 3; }));
  EXPECT_EQ(received, (std::vector<std::string>{"/TOFRONT", "/DEFAULTS", ""}));
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndNobodyTakesAHandOverWithoutAnInstance) {
  {
    std::string error;
    // This instance's destructor removes its socket, which is why the stale file is made by hand
    // below.
    SingleInstance gone(folder_);
    ASSERT_EQ(gone.claim(&error), SingleInstance::Claim::Claimed);
  }
  // A socket file left behind by a killed instance, with nobody serving it.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder_ + "/panel.sock";
  path.copy(address.sun_path, path.size());
  // Binding creates the socket file, and closing leaves it with nobody listening, so every connect
  // is refused.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  // A 100 ms wait allows about five refused attempts, then returns false.
  EXPECT_FALSE(SingleInstance(folder_).handOver("/TOFRONT", 100));

  std::string error;
  SingleInstance next(folder_);
  // The lock was released with `gone`, and claim() removes the stale file before it binds.
  ASSERT_EQ(next.claim(&error), SingleInstance::Claim::Claimed) << error;
  std::string received = "(nothing)";
  next.watch([&](const std::string& line) { received = line; });
  EXPECT_TRUE(SingleInstance(folder_).handOver("/TOFRONT"));
  EXPECT_TRUE(runMessagesUntil([&] { return received == "/TOFRONT"; }));
}

}  // namespace
