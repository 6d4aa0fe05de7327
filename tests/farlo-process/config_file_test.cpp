// Configuration files that are valid in unusual ways or not at all, run through the built farlo:
// what it opens, what it refuses, and how it ends when a file is too large for it.

#include <cerrno>
#include <string>

#include "support/farlo_process.hpp"
#include "support/wait_until.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::FreePort;
using test_support::Transport;

using namespace std::string_literals;

std::string WithPort(std::string text, std::uint16_t port) {
  for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

// One TCP endpoint on 127.0.0.1:PORT to 127.0.0.1:9, with room for more members in front
// (BEFORE) and inside the endpoint (INSIDE).
std::string OneEndpoint(const std::string& before, const std::string& inside) {
  return R"({)" + before + R"("endpoints": [{"type": "tcp", "localIp": "127.0.0.1", "localPort": PORT,)" + inside +
         R"( "endpointIp": "127.0.0.1", "endpointPort": 9}]})";
}

const std::string kFourHundredDigits(400, '7');

struct FileCase {
  const char* name;
  std::string contents;  // "PORT" stands for a free port
};

class UsedAroundLargeNumbers : public FarloTest, public ::testing::WithParamInterface<FileCase> {};

// Such numbers are valid JSON: they are skipped or taken as values of the wrong kind, and the
// endpoint next to them opens as configured.
TEST_P(UsedAroundLargeNumbers, OpensTheEndpoint) {
  const std::uint16_t port = FreePort(Transport::Tcp);

  ASSERT_TRUE(StartOnFile(WithPort(GetParam().contents, port), 1, DefaultOptions()));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting...", "Endpoint: 127.0.0.1:9 Listen Address: 127.0.0.1:" +
                                                                      std::to_string(port) + " to 127.0.0.1:9"}));
  EXPECT_TRUE(test_support::ConnectTcp("127.0.0.1", port).Valid());
  EXPECT_TRUE(StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, UsedAroundLargeNumbers,
    ::testing::Values(FileCase{"BeyondDoubleRangeInUnknownMembers",
                               OneEndpoint(R"("x": 1e400, "y": [-1E+400, )" + kFourHundredDigits + "], ",
                                           R"( "note": {"z": 1e99999},)")},
                      FileCase{"FourHundredDigitPortKeepsTheEarlierOne",
                               OneEndpoint("", R"( "localPort": )" + kFourHundredDigits + ",")},
                      FileCase{"BeyondDoubleRangeForEveryField",
                               OneEndpoint(R"("clientId": 1e400, )",
                                           R"( "localPort": -1e400, "endpointPort": 9, "endpointPort": 1e400,)")}),
    ByName());

class InvalidFile : public FarloTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(InvalidFile, OpensNothingAndWaitsForTheStop) {
  const std::uint16_t port = FreePort(Transport::Tcp);

  ASSERT_TRUE(StartOnFile(WithPort(GetParam().contents, port), 0, DefaultOptions()));
  // Once the start-up waits for the stop, every endpoint that the file gave has been opened.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return test_support::WaitsForSignal(Farlo().Pid()).value_or(LoopThreads() > 0); }, kStartDeadline));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Starting..."});
  const test_support::TcpConnection refused = test_support::ConnectTcp("127.0.0.1", port);
  EXPECT_FALSE(refused.Valid());
  EXPECT_EQ(refused.Error(), ECONNREFUSED);
  EXPECT_TRUE(StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, InvalidFile,
                         ::testing::Values(FileCase{"NulByteAfterTheDocument", OneEndpoint("", "") + "\0"s},
                                           FileCase{"NulByteAndTextAfterTheDocument",
                                                       OneEndpoint("", "") + "\0garbage"s},
                                           FileCase{"LargeNumberAfterTheDocument", OneEndpoint("", "") + " 1e400"}),
                         ByName());

}  // namespace
}  // namespace farlo_process
