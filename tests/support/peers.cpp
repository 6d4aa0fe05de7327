/*
 * Helpers for tests that talk to servers over real sockets: choosing free ports, TCP and UDP
 * endpoints with time limits, and two servers that run on threads of their own. The endpoints use
 * non-blocking sockets: a call is tried at once, and only when it would block does WaitFor poll
 * for what is left of the caller's Deadline. Failures to set up a socket throw, while failed sends
 * and receives are returned to the caller with the errno value kept in error_. TcpEcho and
 * UdpBackend build on those endpoints, and their destructors raise a stop flag and then join the
 * thread, which looks at the flag between short waits.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// The UDP length field has 16 bits, so an ordinary datagram fits whole and is not cut off by
// recvfrom.
constexpr std::size_t kDatagramCapacity = 65536;

// A fixed end time on the steady clock, so that retries within one operation share a single time
// limit instead of starting it afresh.
class Deadline {
 public:
  explicit Deadline(Millis span) : end_(Clock::now() + span) {}
  int RemainingMs() const {
    // Whole milliseconds are cut off, not rounded: with 0.4 ms left this gives 0, and a poll with
    // it returns at once. The result is kept from going negative because poll takes a negative
    // timeout as "wait without limit".
    const auto left = std::chrono::duration_cast<Millis>(end_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }
  bool Passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

// Reads errno, so it has to be called before anything else can overwrite the error of the failed
// call.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Non-blocking, closed on exec so that the programs the tests start inherit none of these sockets.
void Prepare(int fd) {
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    Fail("fcntl");
  }
#ifdef SO_NOSIGPIPE
  const int on = 1;
  // A write to a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
  // which would end the test program.
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

Descriptor OpenSocket(int family, int type) {
#ifdef SOCK_CLOEXEC
  // Set as the socket is created, this leaves no gap before Prepare in which another thread could
  // start a program that inherits the descriptor.
  type |= SOCK_CLOEXEC;
#endif
  const int fd = socket(family, type, 0);
  if (fd < 0) Fail("socket");
  // Ownership is taken before Prepare, which may throw; the descriptor is then closed on the way
  // out.
  Descriptor socket(fd);
  Prepare(fd);
  return socket;
}

// Room for an address of either family, with the length that bind and connect expect for the
// family actually stored.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int Family() const { return storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Tries the text as IPv4 and then as IPv6, and throws for anything else, host names included,
// since nothing is resolved here. Port 0 leaves the choice to the system when the address is
// bound.
SocketAddress MakeAddress(const std::string& ip, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("not an IP literal: " + ip);
  }
  return address;
}

// Any family other than AF_INET is read as IPv6, so the caller must pass an address of one of
// these two.
void Describe(const sockaddr_storage& storage, std::string& ip, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// Asks the socket itself, which is how the port becomes known after a bind to port 0.
std::uint16_t BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) Fail("getsockname");
  std::string ip;
  std::uint16_t port = 0;
  Describe(storage, ip, port);
  return port;
}

// Waits for `events` on fd; the events that came, or 0 when the deadline passed.
short WaitFor(int fd, short events, const Deadline& deadline) {
  // An interrupted poll is repeated with the time that is left. poll also reports POLLERR and
  // POLLHUP unasked, so a non-zero result does not promise that `events` came; callers repeat
  // their send or receive, which then yields the real error.
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, deadline.RemainingMs());
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) Fail("poll");
  }
}

// Binds a socket of `type` to `port` on every address of both families where IPv6 is there,
// else on every IPv4 address; the port it got, or 0 when the bind failed.
std::uint16_t BindWildcard(int type, std::uint16_t port) {
  int fd = socket(AF_INET6, type, 0);
  if (fd >= 0) {
    const int off = 0;
    // With the option off, the one IPv6 socket covers IPv4 as well, so the bind also collides with
    // a port taken there.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    // The owner closes the socket on return, after BoundPort has read the port. The port is
    // therefore only probed and is free again for the test to bind.
    Descriptor owner(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 0;
    return BoundPort(fd);
  }
  fd = socket(AF_INET, type, 0);
  if (fd < 0) Fail("socket");
  Descriptor owner(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 0;
  return BoundPort(fd);
}

// The first of the ports the system hands out by itself, to sockets that connect or send
// without a bind.
int FirstEphemeralPort() {
#ifdef __linux__
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  // An unreadable file falls back to 32768, and so does a start of 1024 or lower, which would
  // leave FreePort an empty range: for 1024 it would run from 1024 to 1023.
  return range >> first && first > 1024 ? first : 32768;
#else
  return 49152;
#endif
}

// Takes `port` from the test processes running at the same time, which choose theirs from the
// same range: each holds a lock on the byte of every port it chose, in one file that all of them
// share, until it exits.
bool ReserveAmongTestProcesses(std::uint16_t port) {
  // Opened once and kept open on purpose: a process loses its record locks on a file as soon as it
  // closes any descriptor of that file.
  static const int fd = [] {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "farlo-test-ports.lock";
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }();
  // Without the file only the bind below guards the choice.
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock may lie beyond the end of the file, so nothing needs to be written: port 20500 locks
  // byte 20500 of a file that can stay empty.
  lock.l_start = port;
  lock.l_len = 1;
  // F_SETLK does not wait, so a port held by another process is refused at once and FreePort picks
  // another.
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

std::uint16_t FreePort(Transport transport) {
  // Ports the system hands out by itself are taken and given back all the time by whatever else
  // runs, other tests' clients included, and one of them could take the port between this check
  // and the test's own bind. So the port is chosen below them, never twice in a process, and
  // never by two test processes at once.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 random{std::random_device{}()};
  const int type = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const int below = FirstEphemeralPort();
  // The range is the 12288 ports below the system's own, cut off at 1024: for 32768 it runs from
  // 20480 to 32767.
  std::uniform_int_distribution<int> pick(std::max(1024, below - 12288), below - 1);
  // Guards both the random generator and the set of given ports, which all threads of the process
  // share.
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    // The set must be asked as well as the lock, because record locks belong to the process and a
    // second request by the same process would succeed. The bind comes last and finds ports held
    // by programs that know nothing of the lock file.
    if (given.count(port) == 0 && ReserveAmongTestProcesses(port) && BindWildcard(type, port) == port) {
      given.insert(port);
      return port;
    }
  }
  // After 1000 picks without success the system chooses a port from its own range.
  const std::uint16_t port = BindWildcard(type, 0);
  if (port == 0) Fail("bind to port 0");
  return port;
}

std::uint16_t FreePortForBoth() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A port refused for UDP stays in FreePort's set, so the next attempt gets a different one.
    const std::uint16_t port = FreePort(Transport::Tcp);
    if (BindWildcard(SOCK_DGRAM, port) == port) return port;
  }
  throw std::runtime_error("no port free for both TCP and UDP");
}

bool LoopbackIpv6Available() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  Descriptor owner(fd);
  const SocketAddress address = MakeAddress("::1", 0);
  // Creating an IPv6 socket can succeed on a host without the ::1 address, so only the bind
  // settles the question.
  return bind(fd, address.Get(), address.length) == 0;
}

// Raises the soft limit only, and only up to the hard one. With a soft limit of 1024 and a hard
// limit of 4096, a count of 2000 sets the soft limit to 2000, while 5000 returns false and changes
// nothing.
bool EnsureOpenFileLimit(unsigned long count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= count) return true;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

Descriptor::~Descriptor() { Reset(); }

// The source is left at -1, so that only one of the two objects closes the descriptor.
Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check, moving an object onto itself would close its descriptor and lose it.
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Descriptor::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

const char* ToString(StreamEnd end) {
  switch (end) {
    case StreamEnd::Eof:
      return "end of stream";
    case StreamEnd::Reset:
      return "reset";
    case StreamEnd::StillOpen:
      return "still open";
  }
  return "?";
}

void PrintTo(StreamEnd end, std::ostream* out) { *out << ToString(end); }

// Sends in as many pieces as the socket takes, under one deadline for all of them. On false, a
// leading part of the data may already have gone out.
bool TcpConnection::SendAll(std::string_view data, Millis deadline) {
  const Deadline until(deadline);
  while (!data.empty()) {
    const ssize_t sent = send(socket_.Get(), data.data(), data.size(), kSendFlags);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(socket_.Get(), POLLOUT, until) == 0) {
        error_ = ETIMEDOUT;
        return false;
      }
      continue;
    }
    error_ = errno;
    return false;
  }
  return true;
}

// Returns the bytes read, 0 at the end of the stream, or -1 with the reason in error_. Receiving
// comes before waiting, so a deadline of 0 ms still fetches data that is already there; if there
// is none, error_ is ETIMEDOUT.
long TcpConnection::ReceiveSome(char* buffer, std::size_t capacity, Millis deadline) {
  const Deadline until(deadline);
  while (true) {
    const ssize_t received = recv(socket_.Get(), buffer, capacity, 0);
    if (received >= 0) return static_cast<long>(received);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = errno;
      return -1;
    }
    if (WaitFor(socket_.Get(), POLLIN, until) == 0) {
      error_ = ETIMEDOUT;
      return -1;
    }
  }
}

// Returns fewer than `count` bytes when the stream ends, fails or runs out of time first. Each
// read gets only the time left: for 10 bytes arriving as 4 and 6, the second read starts at offset
// 4 with what remains of the deadline.
std::string TcpConnection::Receive(std::size_t count, Millis deadline) {
  const Deadline until(deadline);
  std::string data(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const long received = ReceiveSome(data.data() + filled, count - filled, Millis(until.RemainingMs()));
    if (received <= 0) break;
    filled += static_cast<std::size_t>(received);
  }
  data.resize(filled);
  return data;
}

TcpConnection::Rest TcpConnection::ReceiveToEnd(Millis deadline) {
  const Deadline until(deadline);
  Rest rest;
  std::vector<char> buffer(65536);
  while (true) {
    const long received = ReceiveSome(buffer.data(), buffer.size(), Millis(until.RemainingMs()));
    if (received > 0) {
      rest.data.append(buffer.data(), static_cast<std::size_t>(received));
      continue;
    }
    if (received == 0) {
      rest.end = StreamEnd::Eof;
    } else {
      // Running out of time means the peer has not closed yet; any other error is reported as a
      // reset.
      rest.end = error_ == ETIMEDOUT ? StreamEnd::StillOpen : StreamEnd::Reset;
    }
    return rest;
  }
}

void TcpConnection::ShutdownWrite() { shutdown(socket_.Get(), SHUT_WR); }

bool ResetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close drop a TCP connection with a reset
  // instead of the normal closing exchange.
  const linger resetting{1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetting, sizeof resetting) == 0;
}

// Does not throw when the connection fails: the result then holds an empty descriptor and the
// errno value. Only a bad address or a failure to set up the socket throws.
TcpConnection ConnectTcp(const std::string& ip, std::uint16_t port, Millis deadline) {
  const SocketAddress address = MakeAddress(ip, port);
  Descriptor socket = OpenSocket(address.Family(), SOCK_STREAM);
  if (connect(socket.Get(), address.Get(), address.length) == 0) return TcpConnection(std::move(socket), 0);
  if (errno != EINPROGRESS) return TcpConnection(Descriptor(), errno);
  if (WaitFor(socket.Get(), POLLOUT, Deadline(deadline)) == 0) return TcpConnection(Descriptor(), ETIMEDOUT);
  // The socket turns writable when the attempt ends either way, so SO_ERROR has to tell success
  // (0) from a refusal or another failure.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return TcpConnection(Descriptor(), error);
  return TcpConnection(std::move(socket), 0);
}

// Clients can connect as soon as this returns, even before Accept is called, because the system
// queues them.
TcpListener::TcpListener(const std::string& ip) {
  const SocketAddress address = MakeAddress(ip, 0);
  socket_ = OpenSocket(address.Family(), SOCK_STREAM);
  if (bind(socket_.Get(), address.Get(), address.length) != 0) Fail("bind " + ip);
  if (listen(socket_.Get(), SOMAXCONN) != 0) Fail("listen");
  port_ = BoundPort(socket_.Get());
}

std::optional<TcpConnection> TcpListener::Accept(Millis deadline) {
  const Deadline until(deadline);
  while (true) {
    const int fd = accept(socket_.Get(), nullptr, nullptr);
    if (fd >= 0) {
      Descriptor accepted(fd);
      // Accepted sockets do not inherit the non-blocking flag on every platform, so it is set
      // again here.
      Prepare(fd);
      return TcpConnection(std::move(accepted), 0);
    }
    // A client that gave up while still queued is skipped, and the wait goes on for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("accept");
    if (WaitFor(socket_.Get(), POLLIN, until) == 0) return std::nullopt;
  }
}

TcpEcho::TcpEcho(const std::string& ip) : listener_(ip), thread_([this] { Serve(); }) {}

TcpEcho::~TcpEcho() {
  // Serve sees the flag after its current round, whose poll lasts at most 10 ms. The join keeps
  // the thread from outliving the members it uses.
  stop_ = true;
  thread_.join();
}

void TcpEcho::Serve() {
  // Reading pauses while this much is waiting to go back, so a client that does not read holds
  // the echo back instead of growing its memory.
  constexpr std::size_t kMaxPending = 1 << 20;
  // `pending` holds bytes read but not yet echoed. `readEnded` means the client has finished
  // sending, though its echo may still be under way; `done` marks the entry for removal at the end
  // of the round.
  struct Connection {
    TcpConnection socket;
    std::string pending;
    bool readEnded = false;
    bool done = false;
  };
  std::vector<Connection> connections;
  std::vector<char> buffer(65536);
  while (!stop_) {
    // Entry 0 is the listener and entry i + 1 belongs to connections[i]; the loop below relies on
    // this order.
    std::vector<pollfd> entries{{listener_.Fd(), POLLIN, 0}};
    for (const Connection& connection : connections) {
      short events = 0;
      // Checked before a read, so `pending` can pass the limit by almost one buffer: from 1048575
      // bytes, a full read of 65536 brings it to 1114111.
      if (!connection.readEnded && connection.pending.size() < kMaxPending) events |= POLLIN;
      if (!connection.pending.empty()) events |= POLLOUT;
      entries.push_back({connection.socket.Fd(), events, 0});
    }
    // The short wait keeps the stop flag looked at.
    if (poll(entries.data(), static_cast<nfds_t>(entries.size()), 10) < 0 && errno != EINTR) return;
    // Connections accepted below have no poll entry in this round. With 3 connections and 2 new
    // ones, only the first 3 are served now, as `entries` has 4 elements.
    const std::size_t polled = connections.size();
    if (entries[0].revents & POLLIN) {
      // The cap gives the existing connections their turn even while new clients keep arriving.
      for (int count = 0; count < 64; ++count) {
        std::optional<TcpConnection> accepted = listener_.Accept(0ms);
        if (!accepted) break;
        ++accepted_;
        connections.push_back({std::move(*accepted), {}, false, false});
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& connection = connections[i];
      const short revents = entries[i + 1].revents;
      // A hang-up or error also leads to a read, since that is what reveals the end of the stream
      // or the error code.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) && !connection.readEnded && connection.pending.size() < kMaxPending) {
        const long received = connection.socket.ReceiveSome(buffer.data(), buffer.size(), 0ms);
        if (received > 0) {
          connection.pending.append(buffer.data(), static_cast<std::size_t>(received));
        } else if (received == 0) {
          connection.readEnded = true;
        } else if (connection.socket.Error() != ETIMEDOUT) {
          connection.done = true;
        }
      }
      if ((revents & (POLLOUT | POLLERR)) && !connection.pending.empty() && !connection.done) {
        const ssize_t sent =
            send(connection.socket.Fd(), connection.pending.data(), connection.pending.size(), kSendFlags);
        if (sent > 0) {
          // A partial send removes just what went out; the rest keeps its order and waits for the
          // next round.
          connection.pending.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          connection.done = true;
        }
      }
      // The write side is shut only after the last pending byte has been handed over, so a client
      // that stops sending early still gets its whole echo before the end of the stream.
      if (connection.readEnded && connection.pending.empty()) {
        connection.socket.ShutdownWrite();
        connection.done = true;
      }
    }
    // Removal waits until the loop is over, as erasing earlier would shift the indices that match
    // connections to poll entries.
    std::erase_if(connections, [](const Connection& connection) { return connection.done; });
  }
}

UdpSocket::UdpSocket(const std::string& ip) {
  const SocketAddress address = MakeAddress(ip, 0);
  socket_ = OpenSocket(address.Family(), SOCK_DGRAM);
  if (bind(socket_.Get(), address.Get(), address.length) != 0) Fail("bind " + ip);
  port_ = BoundPort(socket_.Get());
}

bool UdpSocket::SetBufferSizes(int bytes) {
  // Both sizes are tried even if the first fails; true means that both calls were accepted.
  const bool send = setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  const bool receive = setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  return send && receive;
}

bool UdpSocket::SendTo(std::string_view data, const std::string& ip, std::uint16_t port) {
  const SocketAddress address = MakeAddress(ip, port);
  const Deadline until(5s);
  while (true) {
    // Zero counts as success, because an empty datagram is a valid one.
    if (sendto(socket_.Get(), data.data(), data.size(), kSendFlags, address.Get(), address.length) >= 0) return true;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitFor(socket_.Get(), POLLOUT, until) == 0) {
      error_ = errno;
      return false;
    }
  }
}

// For UDP this sends nothing and does not wait: it fixes the peer that Send uses and limits what
// is received to datagrams from that peer.
bool UdpSocket::Connect(const std::string& ip, std::uint16_t port) {
  const SocketAddress address = MakeAddress(ip, port);
  if (connect(socket_.Get(), address.Get(), address.length) == 0) return true;
  error_ = errno;
  return false;
}

// Needs a Connect before it, since no address is given here.
bool UdpSocket::Send(std::string_view data) {
  const Deadline until(5s);
  while (true) {
    if (send(socket_.Get(), data.data(), data.size(), kSendFlags) >= 0) return true;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitFor(socket_.Get(), POLLOUT, until) == 0) {
      error_ = errno;
      return false;
    }
  }
}

std::optional<Datagram> UdpSocket::Receive(Millis deadline) {
  const Deadline until(deadline);
  std::string buffer(kDatagramCapacity, '\0');
  while (true) {
    sockaddr_storage source{};
    // recvfrom overwrites the length, so it is set anew for each try.
    socklen_t length = sizeof source;
    const ssize_t received =
        recvfrom(socket_.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (received >= 0) {
      Datagram datagram;
      // An empty datagram comes back as a Datagram with empty data, unlike TCP, where 0 bytes mean
      // the end.
      buffer.resize(static_cast<std::size_t>(received));
      datagram.data = std::move(buffer);
      Describe(source, datagram.ip, datagram.port);
      return datagram;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = errno;
      return std::nullopt;
    }
    if (WaitFor(socket_.Get(), POLLIN, until) == 0) {
      error_ = ETIMEDOUT;
      return std::nullopt;
    }
  }
}

UdpBackend::UdpBackend(const std::string& ip, Responder responder)
    : socket_(ip), responder_(std::move(responder)) {
  // Asks for 4194304 bytes each way so that bursts are less likely to be dropped. A refusal is
  // ignored, and the thread starts only after this, when the socket and the responder are ready.
  socket_.SetBufferSizes(4 << 20);
  thread_ = std::thread([this] { Serve(); });
}

UdpBackend::~UdpBackend() {
  stop_ = true;
  thread_.join();
}

std::optional<Datagram> UdpBackend::Next(Millis deadline) {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting as well, so a datagram that arrived before this call
  // is returned at once. Datagrams come out in the order they were received.
  if (!arrived_.wait_for(lock, deadline, [this] { return !received_.empty(); })) return std::nullopt;
  Datagram datagram = std::move(received_.front());
  received_.pop_front();
  return datagram;
}

void UdpBackend::Serve() {
  while (!stop_) {
    // Errors such as a refused answer to an earlier reply are no reason to stop serving.
    std::optional<Datagram> datagram = socket_.Receive(10ms);
    if (!datagram) continue;
    // The responder runs on this thread and without the mutex, so state it shares with the test
    // needs its own protection. No answer means silence, but the datagram is still queued for
    // Next.
    const std::optional<std::string> answer = responder_(*datagram);
    if (answer) socket_.SendTo(*answer, datagram->ip, datagram->port);
    {
      // Queued after the reply was attempted, so once Next returns a datagram, its answer has
      // already been handed to SendTo.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(*datagram));
    }
    arrived_.notify_all();
  }
}

}  // namespace test_support
