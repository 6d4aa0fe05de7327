#include "support/own_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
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

// The kernel's list of the sockets of one protocol and family in this network namespace.
struct Table {
  const char* protocol;  // as the socket names itself in its "system.sockprotoname" attribute
  Transport transport;
  int family;
};

constexpr Table kTables[] = {
    {"TCP", Transport::Tcp, AF_INET},
    {"TCPv6", Transport::Tcp, AF_INET6},
    {"UDP", Transport::Udp, AF_INET},
    {"UDPv6", Transport::Udp, AF_INET6},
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

SocketEnd End(int family, const __be32* address, __be16 port) { return {IpText(family, address), ntohs(port)}; }

// Adds the sockets that `table` lists and `wanted` names to `found`, from the kernel's socket
// diagnostics: a dump resumes each message within a hash slot of the table, so sockets that others
// open or close meanwhile rarely move one of ours out of it (the text tables under /proc/net
// resume at a count from the start, and lose a line whenever a socket before it goes).
void ReadTable(const Table& table, const std::set<Inode>& wanted, std::map<Inode, OwnSocket>& found) {
  const Descriptor diag(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.Valid()) Fail("socket NETLINK_SOCK_DIAG");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(table.family);
  ask.request.sdiag_protocol = table.transport == Transport::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  ask.request.idiag_states = ~0U;
  if (send(diag.Get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) Fail("send SOCK_DIAG_BY_FAMILY");
  alignas(nlmsghdr) char reply[65536];
  for (;;) {
    const ssize_t length = recv(diag.Get(), reply, sizeof reply, 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) {
      if (length == 0) errno = EPROTO;
      Fail("recv SOCK_DIAG_BY_FAMILY");
    }
    const auto size = static_cast<std::size_t>(length);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(reply + offset);
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset) break;
      offset += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_type == NLMSG_DONE) return;
      if (message->nlmsg_type == NLMSG_ERROR) {
        errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        Fail("SOCK_DIAG_BY_FAMILY");
      }
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (wanted.count(entry->idiag_inode) == 0) continue;
      OwnSocket socket;
      socket.family = table.family;
      socket.local = End(table.family, entry->id.idiag_src, entry->id.idiag_sport);
      socket.listening = table.transport == Transport::Tcp && entry->idiag_state == TCP_LISTEN;
      socket.connecting = table.transport == Transport::Tcp && entry->idiag_state == TCP_SYN_SENT;
      // A connecting socket shows the end it calls, which is no peer yet.
      if (entry->id.idiag_dport != 0 && !socket.connecting) {
        socket.peer = End(table.family, entry->id.idiag_dst, entry->id.idiag_dport);
      }
      found.emplace(entry->idiag_inode, std::move(socket));
    }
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
  // A socket of ours that a reading missed (see ReadTable) is looked for again; an unbound
  // socket, which no table lists, stays missing.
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
