// Many clients at once: a thousand concurrent TCP clients coming and going, and thousands of UDP
// clients. Every client must get back exactly its own bytes, and what farlo opened for the
// clients must be gone once they are.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using test_support::TcpConnection;
using test_support::UdpSocket;

// Bytes that client `id` alone sends: its id, then a pattern seeded by it; 1 to 8 KiB long.
std::string PayloadOf(std::uint64_t id) {
  // The product is taken modulo 7168, so lengths run from 1024 to 8191 bytes: id 0 gives 1024, and
  // id 1 leaves a remainder of 3505 and gives 4529.
  std::string payload(1024 + static_cast<std::size_t>((id * 2654435761u) % (7 * 1024)), '\0');
  // Without the + 1, client 0 would start from state 0, which the shifts and xors below never
  // leave, and its pattern would be all zero bytes.
  std::uint64_t state = id * 0x9E3779B97F4A7C15u + 1;
  for (char& byte : payload) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state & 0xFF);
  }
  // The id overwrites the first eight bytes, so two clients' payloads differ even if their
  // patterns were alike. The shortest payload, 1024 bytes, has ample room for it.
  std::memcpy(payload.data(), &id, sizeof id);
  return payload;
}

std::string Mismatch(std::uint64_t id, const std::string& expected, const std::string& received) {
  // When one string is a prefix of the other, this ends at the shorter length: 4000 correct bytes
  // of an expected 4529 are reported as a first difference at 4000.
  std::size_t at = 0;
  while (at < expected.size() && at < received.size() && expected[at] == received[at]) ++at;
  return "client " + std::to_string(id) + " got " + std::to_string(received.size()) + " bytes back of " +
         std::to_string(expected.size()) + ", first difference at " + std::to_string(at);
}

class Load : public FarloTest {
 protected:
  // Failures beyond the first few are only counted.
  void Fail(std::string what) {
    if (failures_.size() < 10) failures_.push_back(std::move(what));
    ++failureCount_;
  }
  std::string Failures() const {
    std::string text = std::to_string(failureCount_) + " failures:";
    for (const std::string& failure : failures_) text += "\n  " + failure;
    return text;
  }

  std::vector<std::string> failures_;
  std::size_t failureCount_ = 0;
};

TEST_F(Load, ChurningTcpClientsEachGetTheirOwnBytesBackAndLeaveNothingBehind) {
  constexpr std::size_t kConcurrent = 1000;
  constexpr std::uint64_t kMostClients = 20000;  // bounds the ports left waiting after close
  constexpr auto kChurn = 5s;
  if (!test_support::EnsureOpenFileLimit(4 * kConcurrent)) GTEST_SKIP() << "cannot open enough descriptors";
  test_support::TcpEcho backend;
  ASSERT_TRUE(StartForwarding({{Transport::Tcp, backend.Port()}}));
  const Census baseline = TakeCensus();

  // Each client sends its bytes, ends its sending side, and reads the echo to its end.
  struct Client {
    TcpConnection connection;
    std::uint64_t id = 0;
    std::string payload;
    std::size_t sent = 0;
    std::string received;
    bool sendEnded = false;
    bool done = false;
  };
  std::vector<Client> active;
  std::vector<pollfd> entries;
  std::vector<char> buffer(65536);
  std::uint64_t started = 0;
  std::uint64_t completed = 0;
  const auto stopStarting = Clock::now() + kChurn;
  const auto giveUp = stopStarting + 30s;
  for (;;) {
    while (active.size() < kConcurrent && started < kMostClients && Clock::now() < stopStarting) {
      Client client;
      client.id = started++;
      client.payload = PayloadOf(client.id);
      client.connection = test_support::ConnectTcp("127.0.0.1", LocalPort(0), kStartDeadline);
      if (!client.connection.Valid()) {
        Fail("client " + std::to_string(client.id) + ": connect: " + std::strerror(client.connection.Error()));
        continue;
      }
      active.push_back(std::move(client));
    }
    if (active.empty()) break;
    if (Clock::now() > giveUp) {
      Fail(std::to_string(active.size()) + " clients did not finish in time");
      break;
    }

    entries.clear();
    for (const Client& client : active) {
      entries.push_back({client.connection.Fd(), static_cast<short>(POLLIN | (client.sendEnded ? 0 : POLLOUT)), 0});
    }
    if (poll(entries.data(), static_cast<nfds_t>(entries.size()), 100) < 0 && errno != EINTR) {
      FAIL() << "poll: " << std::strerror(errno);
    }
    for (std::size_t i = 0; i < active.size(); ++i) {
      Client& client = active[i];
      const short events = entries[i].revents;
      if ((events & POLLOUT) && !client.sendEnded) {
        const std::size_t rest = std::min<std::size_t>(client.payload.size() - client.sent, 65536);
        const ssize_t sent = send(client.connection.Fd(), client.payload.data() + client.sent, rest, test_support::kSendFlags);
        if (sent > 0) client.sent += static_cast<std::size_t>(sent);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          Fail("client " + std::to_string(client.id) + ": send: " + std::strerror(errno));
          client.done = true;
          continue;
        }
        if (client.sent == client.payload.size()) {
          client.connection.ShutdownWrite();
          client.sendEnded = true;
        }
      }
      if (events & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = recv(client.connection.Fd(), buffer.data(), buffer.size(), 0);
        if (got > 0) {
          client.received.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
          if (client.received == client.payload && client.sendEnded) {
            ++completed;
          } else {
            Fail(Mismatch(client.id, client.payload, client.received));
          }
          client.done = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          Fail("client " + std::to_string(client.id) + ": receive: " + std::strerror(errno));
          client.done = true;
        }
      }
    }
    std::erase_if(active, [](const Client& client) { return client.done; });
  }

  EXPECT_EQ(failureCount_, 0u) << Failures();
  EXPECT_EQ(completed, started);
  EXPECT_GE(completed, kConcurrent);
  active.clear();
  EXPECT_TRUE(ReturnsTo(baseline));
}

TEST_F(Load, ThousandsOfUdpClientsEachGetTheirOwnAnswersOnABackendSocketOfTheirOwn) {
  constexpr std::size_t kClients = 3000;
  constexpr std::size_t kInFlight = 100;  // keeps the datagrams within the sockets' buffers
  constexpr int kAttempts = 5;            // loopback may still drop a datagram under load
  if (!test_support::EnsureOpenFileLimit(kClients + 1024)) GTEST_SKIP() << "cannot open enough descriptors";
  test_support::UdpBackend backend;
  ASSERT_TRUE(StartForwarding({{Transport::Udp, backend.Port()}}));
  const Census baseline = TakeCensus();
  const std::uint16_t farloPort = LocalPort(0);

  struct Client {
    UdpSocket socket;
    std::string message;
    int attempts = 0;
    Clock::time_point sentAt;
  };
  std::vector<Client> clients(kClients);
  for (std::size_t i = 0; i < kClients; ++i) clients[i].message = "client " + std::to_string(i);
  std::vector<std::size_t> waiting;  // indices of the clients whose answer is due
  std::vector<pollfd> entries;
  std::size_t next = 0;
  std::size_t answered = 0;
  const auto giveUp = Clock::now() + 30s;
  auto sendFrom = [&](Client& client) {
    ++client.attempts;
    client.sentAt = Clock::now();
    if (!client.socket.SendTo(client.message, "127.0.0.1", farloPort)) {
      Fail(client.message + ": send: " + std::strerror(client.socket.Error()));
    }
  };
  while ((next < kClients || !waiting.empty()) && Clock::now() < giveUp) {
    while (waiting.size() < kInFlight && next < kClients) {
      sendFrom(clients[next]);
      waiting.push_back(next++);
    }
    entries.clear();
    for (std::size_t index : waiting) entries.push_back({clients[index].socket.Fd(), POLLIN, 0});
    if (poll(entries.data(), static_cast<nfds_t>(entries.size()), 20) < 0 && errno != EINTR) {
      FAIL() << "poll: " << std::strerror(errno);
    }
    std::vector<std::size_t> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Client& client = clients[waiting[i]];
      if (entries[i].revents & POLLIN) {
        if (const std::optional<test_support::Datagram> reply = client.socket.Receive(0ms)) {
          if (reply->data != client.message || reply->port != farloPort) {
            Fail(client.message + " got \"" + reply->data + "\" from port " + std::to_string(reply->port));
          }
          ++answered;
          continue;
        }
      }
      if (Clock::now() - client.sentAt > 1s) {
        if (client.attempts == kAttempts) {
          Fail(client.message + " got no answer");
          continue;
        }
        sendFrom(client);
      }
      still.push_back(waiting[i]);
    }
    waiting.swap(still);
  }
  EXPECT_EQ(answered, kClients) << Failures();
  EXPECT_EQ(failureCount_, 0u) << Failures();

  // The backend sees each client on a source port of its own, the same one for all its datagrams.
  std::map<std::string, std::set<std::uint16_t>> portsOf;
  std::set<std::uint16_t> ports;
  while (const std::optional<test_support::Datagram> datagram =
             backend.Next(portsOf.size() < kClients ? kStartDeadline : 0ms)) {
    portsOf[datagram->data].insert(datagram->port);
    ports.insert(datagram->port);
  }
  EXPECT_EQ(portsOf.size(), kClients);
  EXPECT_EQ(ports.size(), kClients);
  for (const auto& [message, used] : portsOf) EXPECT_EQ(used.size(), 1u) << message << " came from several ports";

  // Each tracked client holds its backend socket until it has been idle for long, and where the
  // endpoint gives it one, a socket of its own.
  const int ownSockets = test_support::ConnectedUdpSockets(Farlo().Pid(), farloPort);
  ASSERT_GE(ownSockets, 0);
  EXPECT_TRUE(SocketsReach(baseline.sockets + static_cast<int>(kClients) + ownSockets, baseline));
  EXPECT_TRUE(StopWith(SIGTERM));
}

}  // namespace
}  // namespace farlo_process
