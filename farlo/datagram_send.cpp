#include "farlo/datagram_send.hpp"

#include <sys/uio.h>

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>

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

#if defined(__linux__)

std::size_t SendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to, socklen_t toLength,
                          std::error_code& ec) {
  constexpr std::size_t kPerCall = 64;
  mmsghdr messages[kPerCall];
  iovec vectors[kPerCall][2];
  std::size_t sent = 0;
  ec.clear();
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(kPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      messages[i].msg_hdr = Message(to, toLength, vectors[i], Gather(datagrams[sent + i], vectors[i]));
      messages[i].msg_len = 0;
    }
    int done;
    do {
      done = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      ec = std::error_code(errno, asio::system_category());
      return sent;
    }
    // A call that stops short without an error leaves the error, if any, to the next one.
    sent += static_cast<std::size_t>(done);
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
