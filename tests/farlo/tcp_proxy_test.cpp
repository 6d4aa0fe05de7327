#include "farlo/tcp_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "farlo/event_loops.hpp"
#include "platform/ip_address.hpp"
#include "support/peers.hpp"

namespace farlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ConnectTcp;
using test_support::StreamEnd;
using test_support::TcpConnection;
using test_support::TcpListener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kDeadline = 5s;

// A route header's size, with a zero byte and bytes above 0x7F in it.
const std::string kHeader = [] {
  std::string header;
  for (int i = 0; i < 24; ++i) header.push_back(static_cast<char>(i * 11));
  return header;
}();

platform::Address Loopback(std::int64_t port) { return {platform::ParseIP("127.0.0.1"), port, {}}; }

template <typename Condition>
bool WaitUntil(Condition condition, Clock::duration deadline = kDeadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::chrono::milliseconds Until(Clock::time_point when) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()));
}

// Holds standard error at descriptor level, where the line logger writes, until Take().
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The messages logged meanwhile, one per line, without their time stamps.
  std::vector<std::string> Take() {
    restore();
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fileno(file_), chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> messages;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                           line[13] == ':' && line[16] == ':' && line[19] == ' ';
      messages.push_back(stamped ? line.substr(20) : line);
      start = end + 1;
    }
    return messages;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_ = -1;
};

// The proxy's own sockets are seen from outside only through this process's descriptor table.
template <typename Visit>
void ForEachSocket(Visit visit) {
  const long max = sysconf(_SC_OPEN_MAX);
  const int bound = max > 0 && max < 65536 ? static_cast<int>(max) : 65536;
  for (int fd = 0; fd < bound; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) visit(fd);
  }
}

int CountSockets() {
  int count = 0;
  ForEachSocket([&](int) { ++count; });
  return count;
}

// TCP sockets that have sent their SYN and wait for the answer: a local port, no peer yet.
int CountConnectingSockets() {
  int count = 0;
  ForEachSocket([&](int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return;
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening) return;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 || errno != ENOTCONN) return;
    addressLength = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        address.ss_family != AF_INET || reinterpret_cast<const sockaddr_in&>(address).sin_port == 0) {
      return;
    }
    ++count;
  });
  return count;
}

class TcpProxyTest : public ::testing::Test {
 protected:
  TcpProxyTest() { loops_.Start(); }

  // Everything runs on the loops until the proxy is closed; only then do the loops stop, and the
  // proxy goes last.
  ~TcpProxyTest() override {
    if (proxy_) {
      proxy_->Close();
      WaitUntil([this] { return doneCount_ > 0; });
    }
    loops_.Stop();
    proxy_.reset();
  }

  [[nodiscard]] bool StartProxy(std::uint16_t backendPort) {
    const std::vector<std::uint8_t> header(kHeader.begin(), kHeader.end());
    auto made = TCPProxy::New(loops_, Loopback(0), Loopback(backendPort), header);
    if (const auto* error = std::get_if<ProxyError>(&made)) {
      ADD_FAILURE() << error->text;
      return false;
    }
    proxy_ = std::get<std::shared_ptr<TCPProxy>>(std::move(made));
    port_ = static_cast<std::uint16_t>(proxy_->FrontendAddr().port);
    proxy_->Run([this] { ++doneCount_; });
    return true;
  }

  EventLoops loops_{2};
  std::shared_ptr<TCPProxy> proxy_;
  std::uint16_t port_ = 0;
  std::atomic<int> doneCount_{0};
};

// Clients are handed to the loops in turn, so four clients keep both loops busy.
TEST_F(TcpProxyTest, CloseCutsEveryRelayAndRefusesNewClients) {
  TcpListener backend;
  StderrCapture log;
  const int socketsBefore = CountSockets();
  ASSERT_TRUE(StartProxy(backend.Port()));

  std::vector<TcpConnection> clients;
  std::vector<TcpConnection> backendSides;
  for (int i = 0; i < 4; ++i) {
    const std::string payload = "client " + std::to_string(i);
    clients.push_back(ConnectTcp("127.0.0.1", port_));
    ASSERT_TRUE(clients.back().Valid()) << payload;
    ASSERT_TRUE(clients.back().SendAll(payload));
    auto accepted = backend.Accept();
    ASSERT_TRUE(accepted) << payload;
    backendSides.push_back(std::move(*accepted));
    EXPECT_EQ(backendSides.back().Receive(kHeader.size() + payload.size()), kHeader + payload);
  }

  proxy_->Close();
  const auto cutBy = Clock::now() + 1s;
  ASSERT_TRUE(WaitUntil([this] { return doneCount_ > 0; })) << "Run did not stop";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_NE(clients[i].ReceiveToEnd(Until(cutBy)).end, StreamEnd::StillOpen) << "client " << i;
    EXPECT_NE(backendSides[i].ReceiveToEnd(Until(cutBy)).end, StreamEnd::StillOpen) << "backend side " << i;
  }
  const int peerSockets = static_cast<int>(clients.size() + backendSides.size());
  EXPECT_TRUE(WaitUntil([&] { return CountSockets() == socketsBefore + peerSockets; }))
      << CountSockets() - socketsBefore - peerSockets << " sockets of the proxy are still open";
  EXPECT_TRUE(WaitUntil([this] { return proxy_.use_count() == 1; })) << "relays of the proxy are still running";

  auto late = ConnectTcp("127.0.0.1", port_);
  EXPECT_FALSE(late.Valid());
  EXPECT_EQ(late.Error(), ECONNREFUSED);

  const std::string front = "127.0.0.1:" + std::to_string(port_);
  EXPECT_THAT(log.Take(), ElementsAre("Stopping proxy on tcp/" + front + " for tcp/127.0.0.1:" +
                                      std::to_string(backend.Port()) + " (accept tcp4 " + front +
                                      ": use of closed network connection)"));
  EXPECT_EQ(doneCount_, 1);
}

TEST_F(TcpProxyTest, HeaderGoesAheadOfBytesTheClientSentFirst) {
  // The backend's queue has room for one pending connection, and a filler takes it: the
  // proxy's connection attempt waits until the filler is accepted, and the client's bytes are
  // waiting at the proxy by then.
  TcpListener backend;
  StderrCapture log;
  ASSERT_EQ(listen(backend.Fd(), 0), 0);
  auto filler = ConnectTcp("127.0.0.1", backend.Port());
  ASSERT_TRUE(filler.Valid());
  pollfd queued{backend.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1) << "the filler is not queued";
  ASSERT_TRUE(StartProxy(backend.Port()));

  auto client = ConnectTcp("127.0.0.1", port_);
  ASSERT_TRUE(client.Valid());
  const std::string payload = "bytes sent before the backend connection was up";
  ASSERT_TRUE(client.SendAll(payload));
  client.ShutdownWrite();
  ASSERT_TRUE(WaitUntil([] { return CountConnectingSockets() == 1; })) << "the proxy is not connecting";

  ASSERT_TRUE(backend.Accept()) << "the filler";
  auto relayed = backend.Accept();
  ASSERT_TRUE(relayed) << "the proxy did not connect";
  auto rest = relayed->ReceiveToEnd();
  EXPECT_EQ(rest.data, kHeader + payload);
  EXPECT_EQ(rest.end, StreamEnd::Eof);
  EXPECT_THAT(log.Take(), IsEmpty());
}

}  // namespace
}  // namespace farlo
