#include "farlo/udp/datagram_batch.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace farlo {

namespace {

void SetSource(asio::ip::udp::endpoint& endpoint, const sockaddr_storage& from, socklen_t length) {
  std::memcpy(endpoint.data(), &from, std::min<std::size_t>(length, sizeof from));
  endpoint.resize(length);
}

}  // namespace

// The slots are never initialised: pages are only touched by what lands in them. Slots() stays
// within what one call takes, so a call that returns fewer means the socket held no more.
DatagramBatch::DatagramBatch(std::size_t room, std::size_t slots)
    : room_(room),
      lengths_(std::clamp<std::size_t>(slots, 1, kMaxSlots)),
      cut_(lengths_.size()),
      sources_(lengths_.size()) {
  slots_.reset(new std::uint8_t[lengths_.size() * (room ? room : 1)]);
}

#if defined(FARLO_LINUX_FAST_PATHS)

std::size_t DatagramBatch::Receive(int fd, std::error_code& ec) {
  const std::size_t slots = Slots();
  mmsghdr messages[kMaxSlots];
  iovec vectors[kMaxSlots];
  sockaddr_storage froms[kMaxSlots];
  for (std::size_t i = 0; i < slots; ++i) {
    vectors[i] = iovec{slots_.get() + i * room_, room_};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &froms[i];
    messages[i].msg_hdr.msg_namelen = sizeof froms[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int count;
  do {
    count = ::recvmmsg(fd, messages, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    ec = std::error_code(count < 0 ? errno : EAGAIN, asio::system_category());
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    lengths_[i] = messages[i].msg_len;
    cut_[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    SetSource(sources_[i], froms[i], messages[i].msg_hdr.msg_namelen);
  }
  ec.clear();
  return static_cast<std::size_t>(count);
}

#else

std::size_t DatagramBatch::Receive(int fd, std::error_code& ec) {
  std::size_t count = 0;
  while (count < Slots()) {
    sockaddr_storage from{};
    iovec vector{slots_.get() + count * room_, room_};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (count == 0) ec = std::error_code(errno, asio::system_category());
      break;
    }
    lengths_[count] = static_cast<std::size_t>(n);
    cut_[count] = (message.msg_flags & MSG_TRUNC) != 0;
    SetSource(sources_[count], from, message.msg_namelen);
    ++count;
  }
  if (count > 0) ec.clear();
  return count;
}

#endif

}  // namespace farlo
