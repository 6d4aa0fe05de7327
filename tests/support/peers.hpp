#pragma once
// Small loopback peers for the tests: TCP and UDP sockets with deadline-bounded I/O, a TCP echo
// server and a UDP backend that records what reaches it.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

enum class Transport { Tcp, Udp };

// Flags for a send that must not raise SIGPIPE when the peer has gone.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;  // the peers' sockets carry SO_NOSIGPIPE instead
#endif

// A port that nothing uses for `transport` on either loopback family at the time of the call,
// below those the system hands out by itself, and not given before in this process or to another
// test process still running.
std::uint16_t FreePort(Transport transport);
// A port that is free for TCP and UDP at once.
std::uint16_t FreePortForBoth();

// Whether [::1] can be bound here.
bool LoopbackIpv6Available();

// Raises this process's soft limit on open descriptors to at least `count` if the hard limit
// allows; false when it does not.
bool EnsureOpenFileLimit(unsigned long count);

// Owns one descriptor and closes it.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// How a stream looks to its reader once it stops getting data.
enum class StreamEnd { Eof, Reset, StillOpen };
const char* ToString(StreamEnd end);
void PrintTo(StreamEnd end, std::ostream* out);

// One TCP connection. Every call waits at most its deadline.
class TcpConnection {
 public:
  TcpConnection() = default;
  TcpConnection(Descriptor socket, int error) : socket_(std::move(socket)), error_(error) {}

  bool Valid() const { return socket_.Valid(); }
  // The errno of the failed connect, or of the last failed call.
  int Error() const { return error_; }
  int Fd() const { return socket_.Get(); }

  bool SendAll(std::string_view data, Millis deadline = 5s);
  // Bytes read (> 0), 0 at the end of the stream, -1 on an error or when the deadline passed.
  long ReceiveSome(char* buffer, std::size_t capacity, Millis deadline = 5s);
  // Exactly `count` bytes, or what came before the stream ended, failed or the deadline passed.
  std::string Receive(std::size_t count, Millis deadline = 5s);

  struct Rest {
    std::string data;
    StreamEnd end = StreamEnd::StillOpen;
  };
  // Everything until the peer ends or resets the stream, or until the deadline.
  Rest ReceiveToEnd(Millis deadline = 5s);

  void ShutdownWrite();
  void Close() { socket_.Reset(); }

 private:
  Descriptor socket_;
  int error_ = 0;
};

// Connects to ip:port; a failure gives a connection that is not Valid(), with Error() set.
TcpConnection ConnectTcp(const std::string& ip, std::uint16_t port, Millis deadline = 5s);

// Makes the next close of the socket `fd` reset its connection instead of ending it in order;
// false, with errno set, when it cannot.
bool ResetOnClose(int fd);

// A listening TCP socket on ip, port chosen by the system.
class TcpListener {
 public:
  explicit TcpListener(const std::string& ip = "127.0.0.1");
  std::uint16_t Port() const { return port_; }
  int Fd() const { return socket_.Get(); }
  std::optional<TcpConnection> Accept(Millis deadline = 5s);

 private:
  Descriptor socket_;
  std::uint16_t port_ = 0;
};

// Sends back every byte of each connection it accepts; when a client ends its sending side, the
// echo ends its own once all is sent back, then closes the connection.
class TcpEcho {
 public:
  explicit TcpEcho(const std::string& ip = "127.0.0.1");
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  std::size_t Accepted() const { return accepted_.load(); }

 private:
  void Serve();

  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

struct Datagram {
  std::string data;
  std::string ip;  // source, as inet_ntop writes it
  std::uint16_t port = 0;
};

// A UDP socket bound to ip, port chosen by the system.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip = "127.0.0.1");

  std::uint16_t Port() const { return port_; }
  // Both socket buffers of `bytes`; false when the system refused either size (macOS refuses one
  // above its cap, Linux cuts it to its cap).
  bool SetBufferSizes(int bytes);
  bool SendTo(std::string_view data, const std::string& ip, std::uint16_t port);
  bool Connect(const std::string& ip, std::uint16_t port);
  bool Send(std::string_view data);  // on a connected socket
  // The next datagram, or nothing when the deadline passed or receiving failed (see Error()).
  std::optional<Datagram> Receive(Millis deadline = 5s);
  int Error() const { return error_; }
  int Fd() const { return socket_.Get(); }

 private:
  Descriptor socket_;
  std::uint16_t port_ = 0;
  int error_ = 0;
};

// Records every datagram that reaches it, in order, and answers each with what `responder`
// returns for it (nothing: no answer).
class UdpBackend {
 public:
  using Responder = std::function<std::optional<std::string>(const Datagram&)>;
  static std::optional<std::string> Echo(const Datagram& datagram) { return datagram.data; }
  static std::optional<std::string> Silent(const Datagram&) { return std::nullopt; }

  explicit UdpBackend(const std::string& ip = "127.0.0.1", Responder responder = Echo);
  ~UdpBackend();
  UdpBackend(const UdpBackend&) = delete;
  UdpBackend& operator=(const UdpBackend&) = delete;

  std::uint16_t Port() const { return socket_.Port(); }
  // The oldest datagram not yet taken.
  std::optional<Datagram> Next(Millis deadline = 5s);

 private:
  void Serve();

  UdpSocket socket_;
  Responder responder_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Datagram> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
