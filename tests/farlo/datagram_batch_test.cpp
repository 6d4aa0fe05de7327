#include "farlo/udp/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "support/peers.hpp"

namespace farlo {
namespace {

using test_support::UdpSocket;

// Datagrams up to the slot's size are taken whole; a longer one keeps only what fits and is
// marked as cut, so that nobody forwards it as if it were whole. Each keeps its own source, and
// a datagram after a cut one is taken as it is.
TEST(DatagramBatchTest, TakesEachDatagramWholeOrMarksItCut) {
  constexpr std::size_t kRoom = 100;
  const std::vector<std::size_t> lengths = {0, 1, kRoom - 1, kRoom, kRoom + 1, 1000, kRoom};
  UdpSocket receiver;
  UdpSocket sender;
  ASSERT_TRUE(sender.SetBufferSizes(1 << 20) && receiver.SetBufferSizes(1 << 20));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_TRUE(sender.SendTo(std::string(lengths[i], static_cast<char>('a' + i)), "127.0.0.1", receiver.Port()));
  }

  DatagramBatch batch(kRoom, lengths.size() + 1);
  std::size_t taken = 0;
  for (std::size_t calls = 0; taken < lengths.size() && calls < lengths.size(); ++calls) {
    pollfd readable{receiver.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1) << taken << " datagrams taken";
    std::error_code ec;
    const std::size_t count = batch.Receive(receiver.Fd(), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < count; ++i, ++taken) {
      const std::size_t sent = lengths[taken];
      SCOPED_TRACE("datagram of " + std::to_string(sent) + " bytes");
      EXPECT_EQ(batch.Whole(i), sent <= kRoom);
      ASSERT_EQ(batch.Length(i), std::min(sent, kRoom));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.Data(i)), batch.Length(i)),
                std::string(batch.Length(i), static_cast<char>('a' + taken)));
      EXPECT_EQ(batch.Source(i).port(), sender.Port());
    }
  }
  EXPECT_EQ(taken, lengths.size());
}

}  // namespace
}  // namespace farlo
