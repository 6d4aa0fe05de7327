// Configuration files that are valid in unusual ways or not at all, run through the built farlo:
// what it opens, what it refuses, and how it ends when a file is too large for it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/farlo_process.hpp"
#include "support/wait_until.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::ChildOptions;
using test_support::FreePort;
using test_support::TempDir;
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

// The most farlo reads of a configuration, as its documentation gives it.
constexpr std::size_t kConfigFileLimit = std::size_t{16} << 20;

// Where the system enforces it, farlo runs under a limit of its address space far above what it
// needs, so that a read without bound fails inside it instead of taking the machine's memory. The
// sanitizers reserve more address space than any such limit allows.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FARLO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FARLO_TEST_SANITIZED 1
#endif
#if defined(__linux__) && !defined(FARLO_TEST_SANITIZED)
constexpr bool kAddressSpaceLimited = true;
#else
constexpr bool kAddressSpaceLimited = false;
#endif

ChildOptions OnConfig(const std::string& path, unsigned long addressSpace) {
  ChildOptions options;
  options.argv = {FARLO_BINARY, "-config", path};
  if (kAddressSpaceLimited) options.addressSpaceLimit = addressSpace;
  return options;
}

// The error of the fatal record that ends `err` after "Starting...", or why there is none.
std::string FatalError(const std::string& err) {
  const auto lines = MessagesOf(err);
  if (lines.size() != 2 || lines[0] != "Starting...") return "not one record after \"Starting...\": " + err;
  const auto record = nlohmann::json::parse(lines[1], nullptr, false);
  if (!record.is_object() || !record.contains("error") || !record["error"].is_string()) return "no record: " + err;
  return record["error"];
}

// Writes blanks into the FIFO at `path` once a reader has opened it, until the reader closes it or
// four times the limit has gone in.
class EndlessWriter {
 public:
  explicit EndlessWriter(std::string path) : path_(std::move(path)), thread_([this] { Write(); }) {}
  ~EndlessWriter() { thread_.join(); }
  EndlessWriter(const EndlessWriter&) = delete;
  EndlessWriter& operator=(const EndlessWriter&) = delete;

 private:
  void Write() {
    // A write after the reader has gone fails with EPIPE instead of ending the test program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int fd = -1;
    test_support::WaitUntil([&] { return (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                            kStartDeadline);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    const std::string blanks(65536, ' ');
    for (std::size_t written = 0; written < 4 * kConfigFileLimit;) {
      const ssize_t n = ::write(fd, blanks.data(), blanks.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::string path_;
  std::thread thread_;
};

struct OversizedCase {
  const char* name;
  // Given the temporary directory, the path of an input larger than the limit.
  std::function<std::string(const TempDir&)> input;
};

class OversizedInput : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(OversizedInput, EndsWithAReadFailureInTheFatalRecord) {
  TempDir dir;
  const std::string path = GetParam().input(dir);
  std::optional<EndlessWriter> writer;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) writer.emplace(path);

  const test_support::Finished finished = test_support::RunToEnd(OnConfig(path, 1ul << 30));

  EXPECT_EQ(finished.exit.status, 1) << finished.err;
  EXPECT_EQ(FatalError(finished.err), "read " + path + ": file too large");
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, OversizedInput,
    ::testing::Values(OversizedCase{"ByteBeyondTheLimit",
                                    [](const TempDir& dir) {
                                      std::string document = "{}";
                                      document.resize(kConfigFileLimit + 1, ' ');
                                      return dir.Write("farlo.json", document);
                                    }},
                      OversizedCase{"EndlessDevice", [](const TempDir&) { return std::string("/dev/zero"); }},
                      OversizedCase{"EndlessFifo",
                                    [](const TempDir& dir) {
                                      const std::string path = dir.Path() + "/farlo.json";
                                      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
                                      return path;
                                    }}),
    ByName());

// Some 5.6 million endpoints, which take some 760 MB decoded, in a file that farlo reads whole,
// under a limit of 512 MiB.
TEST(OutOfMemory, WhileDecodingEndsTheStartWithAnErrorLineAndStatusOne) {
  if (!kAddressSpaceLimited) GTEST_SKIP() << "no address-space limit here";
  TempDir dir;
  const std::string opening = R"({"endpoints": [)";
  const std::string closing = "{}]}";
  std::string document = opening;
  for (std::size_t i = (kConfigFileLimit - opening.size() - closing.size()) / 3; i > 0; --i) document += "{},";
  document += closing;

  const test_support::Finished finished =
      test_support::RunToEnd(OnConfig(dir.Write("farlo.json", document), 512ul << 20));

  EXPECT_EQ(finished.exit.status, 1) << finished.err;
  EXPECT_EQ(MessagesOf(finished.err), (std::vector<std::string>{"Starting...", "Error: cannot allocate memory"}));
}

}  // namespace
}  // namespace farlo_process
