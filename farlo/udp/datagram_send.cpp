#include "farlo/udp/datagram_send.hpp"

#include <sys/uio.h>
#if defined(FARLO_LINUX_FAST_PATHS)
#include <netinet/in.h>
#include <netinet/udp.h>
#endif

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace farlo {

namespace {

// Fills `vectors` (room for two) with the datagram's non-empty parts; returns how many.
int Gather(const OutgoingDatagram& datagram, iovec* vectors) {
  int count = 0;
  for (auto part : {datagram.head, datagram.body}) {
    if (!part.empty()) vectors[count++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
  }
  return count;
}

msghdr Message(const sockaddr* to, socklen_t toLength, iovec* vectors, int vectorCount) {
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to ? toLength : 0;
  message.msg_iov = vectors;
  message.msg_iovlen = vectorCount;
  return message;
}

}  // namespace

#if defined(FARLO_LINUX_FAST_PATHS)

namespace {

// A run of datagrams of one length (the last may be shorter) goes out as one message that the
// system cuts into those datagrams again (UDP_SEGMENT), which saves most of what sending costs
// per datagram. Each still leaves as a datagram of its own, with its own bytes and length.
constexpr std::size_t kMaxSegments = 64;     // the least of what systems with UDP_SEGMENT take
constexpr std::size_t kMaxRunBytes = 65507;  // a run is one IPv4 UDP payload before it is cut

// What the system refused for this thread's sockets. A length it refused in a run (one above the
// route's MTU, say: sent alone, such a datagram goes out in fragments) is not tried in a run
// again, nor is any run once the system has refused runs as such (no UDP_SEGMENT, or a route that
// cannot cut them).
struct Segmenting {
  bool usable = true;
  std::size_t refusedLength = SIZE_MAX;
};
thread_local Segmenting segmenting;

std::size_t Length(const OutgoingDatagram& datagram) { return datagram.head.size() + datagram.body.size(); }

// How many of `datagrams`, from the first, go out as one message.
std::size_t RunLength(std::span<const OutgoingDatagram> datagrams) {
  const std::size_t length = Length(datagrams[0]);
  if (length == 0 || !segmenting.usable || length >= segmenting.refusedLength) return 1;
  std::size_t count = 1;
  for (std::size_t total = length; count < datagrams.size() && count < kMaxSegments;) {
    const std::size_t next = Length(datagrams[count]);
    if (next == 0 || next > length || total + next > kMaxRunBytes) break;
    total += next;
    ++count;
    if (next < length) break;
  }
  return count;
}

// Whether a run was refused as a run, so that its datagrams may still go out one by one.
bool RunRefused(int error, std::size_t length) {
  switch (error) {
    case EINVAL:
    case EMSGSIZE:
      segmenting.refusedLength = std::min(segmenting.refusedLength, length);
      return true;
    case EIO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      segmenting.usable = false;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t SendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to, socklen_t toLength,
                          std::error_code& ec) {
  constexpr std::size_t kPerCall = 64;  // datagrams, in as many messages as their runs make
  mmsghdr messages[kPerCall];
  std::size_t carried[kPerCall];  // datagrams in each message
  iovec vectors[kPerCall * 2];
  alignas(cmsghdr) unsigned char controls[kPerCall][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t sent = 0;
  ec.clear();
  while (sent < datagrams.size()) {
    std::size_t count = 0;
    std::size_t taken = 0;
    std::size_t vectorCount = 0;
    while (taken < kPerCall && sent + taken < datagrams.size()) {
      auto rest = datagrams.subspan(sent + taken);
      const std::size_t run = RunLength(rest.first(std::min(rest.size(), kPerCall - taken)));
      iovec* first = vectors + vectorCount;
      for (std::size_t i = 0; i < run; ++i) {
        vectorCount += static_cast<std::size_t>(Gather(rest[i], vectors + vectorCount));
      }
      messages[count].msg_hdr = Message(to, toLength, first, static_cast<int>(vectors + vectorCount - first));
      messages[count].msg_len = 0;
      if (run > 1) {
        msghdr& message = messages[count].msg_hdr;
        message.msg_control = controls[count];
        message.msg_controllen = sizeof controls[count];
        cmsghdr* control = CMSG_FIRSTHDR(&message);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(Length(rest[0]));
        std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
      }
      carried[count++] = run;
      taken += run;
    }
    int done;
    do {
      done = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      if (carried[0] > 1 && RunRefused(errno, Length(datagrams[sent]))) continue;
      ec = std::error_code(errno, asio::system_category());
      return sent;
    }
    // A call that stops short without an error leaves the error, if any, to the next one.
    for (int i = 0; i < done; ++i) sent += carried[i];
  }
  return sent;
}

#else

std::size_t SendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to, socklen_t toLength,
                          std::error_code& ec) {
  ec.clear();
  for (std::size_t sent = 0; sent < datagrams.size(); ++sent) {
    iovec vectors[2];
    const msghdr message = Message(to, toLength, vectors, Gather(datagrams[sent], vectors));
    ssize_t n;
    do {
      n = ::sendmsg(fd, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = std::error_code(errno, asio::system_category());
      return sent;
    }
  }
  return datagrams.size();
}

#endif

}  // namespace farlo
