/*
 * Checks the 20-byte message layout with a table of cases and checks delivery against
 * TestPipeServer in a private pipe folder. The delivery tests cover one connection per message,
 * failure with no server, and a server that leaves mid-message. In the last case the send must
 * still return, and the next server must get its message whole.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "panel/pipe/pipe_client.h"
#include "panel/pipe/tests/test_pipe_server.h"
#include "platform/win32/win32_errors.h"

namespace {

using namespace std::string_literals;

// Test input and the full 20 bytes expected, zeros included; PrintTo names each case by its text
// in test output.
struct MessageCase {
  const char* text;
  std::string bytes;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.text; }

class PipeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PipeMessageTest, TextThenZeroBytesUpToTwenty) {
  const auto message = pipeMessageOf(GetParam().text);
  // Comparing as a std::string with the exact length also checks the trailing zero bytes.
  EXPECT_EQ(std::string(message.begin(), message.end()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipeMessageTest,
    ::testing::Values(MessageCase{.text = "sr96000", .bytes = "sr96000" + std::string(13, '\0')},
                      MessageCase{.text = "lc1024", .bytes = "lc1024" + std::string(14, '\0')},
                      MessageCase{.text = "END", .bytes = "END" + std::string(17, '\0')},
                      MessageCase{.text = "", .bytes = std::string(20, '\0')},
                      // Cut so that a message always ends in a zero byte.
                      MessageCase{.text = "0123456789abcdefghijKLM", .bytes = "0123456789abcdefghi\0"s}));

TEST(PipeClientTest, EachMessageArrivesWholeOnAConnectionOfItsOwn) {
  TestPipeServer server;
  EXPECT_TRUE(sendPipeMessage("sr96000"));
  // Each call opens its own connection, and the server stores one entry per connection, so two
  // sends give two entries.
  EXPECT_TRUE(sendPipeMessage("lc32"));
  EXPECT_EQ(server.messages(2),
            (std::vector<std::string>{"sr96000" + std::string(13, '\0'), "lc32" + std::string(16, '\0')}));
}

TEST(PipeClientTest, WithoutAServerNothingIsSentAndNothingWaits) {
  usePrivatePipeFolder();
  // With no server in the fresh folder, the open fails and reports file not found.
  EXPECT_FALSE(sendPipeMessage("sr48000"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(PipeClientTest, AServerLeavingMidMessageCostsOnlyThatMessage) {
  {
    // With a read limit of 3, this server keeps "lc2" and disconnects. It is destroyed at the
    // closing brace, so only one server holds the pipe name when the second is created.
    TestPipeServer leaving(3);
    sendPipeMessage("lc256");  // either result; it must come back
    EXPECT_EQ(leaving.messages(1).at(0), "lc2");
  }
  TestPipeServer server;
  EXPECT_TRUE(sendPipeMessage("lc512"));
  EXPECT_EQ(server.messages(1).at(0), "lc512" + std::string(15, '\0'));
}

}  // namespace
