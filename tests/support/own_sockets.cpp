#include "support/own_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#else
#include <sys/stat.h>
#endif

namespace test_support {
namespace {

std::string IpText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof text);
  return text;
}

#ifdef __linux__

// Only names under /proc are read, never a call made on one of the descriptors: that call would
// race with the thread that opens or closes it.

using Inode = unsigned long long;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The kernel's list of the sockets of one protocol in this network namespace.
struct Table {
  const char* protocol;  // as the socket names itself in its "system.sockprotoname" attribute
  Transport transport;
  int family;
  const char* path;
};

constexpr Table kTables[] = {
    {"TCP", Transport::Tcp, AF_INET, "/proc/self/net/tcp"},
    {"TCPv6", Transport::Tcp, AF_INET6, "/proc/self/net/tcp6"},
    {"UDP", Transport::Udp, AF_INET, "/proc/self/net/udp"},
    {"UDPv6", Transport::Udp, AF_INET6, "/proc/self/net/udp6"},
};

struct Held {
  Inode inode;
  const Table* table;  // null when the socket is of no protocol listed here
};

// The sockets behind this process's descriptors, one entry per descriptor; `classify` looks up
// which table lists each of them.
std::vector<Held> HeldSockets(bool classify) {
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) Fail("opendir /proc/self/fd");
  constexpr std::string_view kPrefix = "socket:[";
  std::vector<Held> held;
  for (;;) {
    errno = 0;
    const dirent* const entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[64];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    // Closed since the listing, or no descriptor ("." and "..").
    if (length <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    const char* const digitsEnd = link.data() + link.size() - 1;
    Held socket{0, nullptr};
    if (std::from_chars(link.data() + kPrefix.size(), digitsEnd, socket.inode).ptr != digitsEnd) continue;
    if (classify) {
      char protocol[32] = {};
      if (getxattr(path.c_str(), "system.sockprotoname", protocol, sizeof protocol - 1) > 0) {
        for (const Table& table : kTables) {
          if (std::strcmp(protocol, table.protocol) == 0) socket.table = &table;
        }
      }
    }
    held.push_back(socket);
  }
  const int readError = errno;
  closedir(dir);
  errno = readError;
  if (readError != 0) Fail("readdir /proc/self/fd");
  return held;
}

template <typename Number>
bool ParseHex(std::string_view text, Number& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  return !text.empty() && error == std::errc() && stop == end;
}

// "0100007F:1F90": the address as the kernel holds it, in 32-bit words printed in host order,
// then the port.
std::optional<SocketEnd> ParseEnd(std::string_view text, int family) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::size_t size = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
  if (address.size() != 2 * size) return std::nullopt;
  unsigned char bytes[sizeof(in6_addr)] = {};
  for (std::size_t word = 0; word < size / 4; ++word) {
    std::uint32_t value = 0;
    if (!ParseHex(address.substr(8 * word, 8), value)) return std::nullopt;
    std::memcpy(bytes + 4 * word, &value, sizeof value);
  }
  SocketEnd end;
  if (!ParseHex(text.substr(colon + 1), end.port)) return std::nullopt;
  end.ip = IpText(family, bytes);
  return end;
}

std::string ReadWhole(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(std::string("open ") + path);
  std::string text;
  char chunk[65536];
  ssize_t n = 0;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  const int readError = errno;
  close(fd);
  errno = readError;
  if (n < 0) Fail(std::string("read ") + path);
  return text;
}

// The next field of a line, blanks separating them.
std::string_view NextField(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  const std::size_t end = std::min(rest.find(' ', start), rest.size());
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

// Adds the sockets that `table` lists and `wanted` names to `found`. A line holds the slot, the
// local and remote ends, the state, two queue and timer pairs, retransmits, uid, timeout and the
// inode, then more that is of no use here.
void ReadTable(const Table& table, const std::set<Inode>& wanted, std::map<Inode, OwnSocket>& found) {
  constexpr unsigned kSynSent = 0x02;
  constexpr unsigned kListen = 0x0A;
  constexpr int kInodeField = 9;
  const std::string text = ReadWhole(table.path);
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.find('\n'), rest.size()));  // the column names
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd);
    std::string_view unread = line;
    std::string_view fields[kInodeField + 1];
    for (auto& field : fields) field = NextField(unread);
    Inode inode = 0;
    const std::string_view inodeText = fields[kInodeField];
    if (std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode).ec != std::errc() ||
        wanted.count(inode) == 0) {
      continue;
    }
    auto local = ParseEnd(fields[1], table.family);
    auto remote = ParseEnd(fields[2], table.family);
    unsigned state = 0;
    if (!local || !remote || !ParseHex(fields[3], state)) {
      throw std::runtime_error(std::string("unexpected line in ") + table.path + ": " + std::string(line));
    }
    OwnSocket socket;
    socket.family = table.family;
    socket.local = std::move(*local);
    socket.listening = table.transport == Transport::Tcp && state == kListen;
    socket.connecting = table.transport == Transport::Tcp && state == kSynSent;
    // A connecting socket shows the end it calls, which is no peer yet.
    if (remote->port != 0 && !socket.connecting) socket.peer = std::move(*remote);
    found.emplace(inode, std::move(socket));
  }
}

#else

// Elsewhere the descriptor table is walked, and the walk races with threads that open or close
// descriptors meanwhile.
template <typename Visit>
void ForEachSocketDescriptor(Visit visit) {
  const long max = sysconf(_SC_OPEN_MAX);
  const int bound = max > 0 && max < 65536 ? static_cast<int>(max) : 65536;
  for (int fd = 0; fd < bound; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) visit(fd);
  }
}

SocketEnd Describe(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return {IpText(AF_INET, &v4.sin_addr), ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  return {IpText(AF_INET6, &v6.sin6_addr), ntohs(v6.sin6_port)};
}

#endif

}  // namespace

#ifdef __linux__

int CountOwnSockets() { return static_cast<int>(HeldSockets(false).size()); }

std::vector<OwnSocket> OwnInetSockets(Transport transport) {
  // A table is read a page at a time, and sockets that others open or close meanwhile can move
  // one of ours across a page boundary, out of that reading. One that is missing is looked for
  // again; an unbound socket, which no table lists, stays missing.
  constexpr int kReadings = 3;
  for (int reading = 1;; ++reading) {
    std::vector<Held> held = HeldSockets(true);
    std::erase_if(held, [&](const Held& socket) {
      return socket.table == nullptr || socket.table->transport != transport;
    });
    std::map<Inode, OwnSocket> found;
    for (const Table& table : kTables) {
      std::set<Inode> wanted;
      for (const Held& socket : held) {
        if (socket.table == &table) wanted.insert(socket.inode);
      }
      if (!wanted.empty()) ReadTable(table, wanted, found);
    }
    const bool complete =
        std::all_of(held.begin(), held.end(), [&](const Held& socket) { return found.count(socket.inode) != 0; });
    if (!complete && reading < kReadings) continue;
    std::vector<OwnSocket> sockets;
    for (const Held& socket : held) {
      if (const auto it = found.find(socket.inode); it != found.end()) sockets.push_back(it->second);
    }
    return sockets;
  }
}

#else

int CountOwnSockets() {
  int count = 0;
  ForEachSocketDescriptor([&](int) { ++count; });
  return count;
}

std::vector<OwnSocket> OwnInetSockets(Transport transport) {
  std::vector<OwnSocket> sockets;
  ForEachSocketDescriptor([&](int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != (transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM)) {
      return;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      return;
    }
    OwnSocket socket;
    socket.family = local.ss_family;
    socket.local = Describe(local);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
    const bool notConnected = !connected && errno == ENOTCONN;
    if (connected) socket.peer = Describe(peer);
    if (transport == Transport::Tcp) {
      int listening = 0;
      length = sizeof listening;
      const bool known = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0;
      socket.listening = known && listening != 0;
      socket.connecting = known && listening == 0 && notConnected && socket.local.port != 0;
    }
    sockets.push_back(std::move(socket));
  });
  return sockets;
}

#endif

}  // namespace test_support
