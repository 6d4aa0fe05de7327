#if defined(FARLO_LINUX_FAST_PATHS)

#include "farlo/tcp/readiness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/peers.hpp"

namespace farlo {
namespace {

using namespace std::chrono_literals;
using test_support::TcpConnection;
using test_support::TcpListener;

// A connected pair on loopback: the side the loop watches, non-blocking, and its peer.
struct TcpPair {
  TcpConnection watched;
  TcpConnection peer;
};

TcpPair ConnectedPair() {
  TcpListener listener;
  TcpConnection peer = test_support::ConnectTcp("127.0.0.1", listener.Port());
  std::optional<TcpConnection> watched = listener.Accept();
  if (!peer.Valid() || !watched || ::fcntl(watched->Fd(), F_SETFL, O_NONBLOCK) != 0) return {};
  return {std::move(*watched), std::move(peer)};
}

// Records every report and whether it came after the watcher was deleted, which must not happen.
struct Recorder final : ReadinessWatcher {
  explicit Recorder(std::vector<std::uint32_t>& reports, bool& deleted) : reports_(reports), deleted_(deleted) {}
  ~Recorder() override { deleted_ = true; }
  void Ready(unsigned, std::uint32_t events) override {
    EXPECT_FALSE(deleted_);
    reports_.push_back(events);
    if (onReport) onReport();
  }
  void Abandon() override { abandoned = true; }

  std::vector<std::uint32_t>& reports_;
  bool& deleted_;
  std::function<void()> onReport;
  bool abandoned = false;
};

// Runs the loop until `done` holds or a deadline passes; whether it held.
template <typename Done>
bool RunUntil(asio::io_context& loop, Done done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    loop.restart();
    loop.run_for(10ms);
  }
  return done();
}

// The relay trusts a short read only after a report of bytes alone; each way the peer can leave
// more than bytes behind must show in the report.
TEST(ReadinessTest, ReportsTellBytesApartFromEndsResetsAndUrgentMarks) {
  struct Case {
    const char* name;
    std::function<void(TcpConnection& peer)> act;
    bool bytesOnly;
  };
  const std::vector<Case> cases = {
      {"bytes", [](TcpConnection& peer) { ASSERT_EQ(::send(peer.Fd(), "abc", 3, 0), 3); }, true},
      {"bytes, then the end of the stream",
       [](TcpConnection& peer) {
         ASSERT_EQ(::send(peer.Fd(), "abc", 3, 0), 3);
         ::shutdown(peer.Fd(), SHUT_WR);
       },
       false},
      {"bytes, then a reset",
       [](TcpConnection& peer) {
         ASSERT_EQ(::send(peer.Fd(), "abc", 3, 0), 3);
         ASSERT_TRUE(test_support::ResetOnClose(peer.Fd()));
         peer.Close();
       },
       false},
      {"an urgent byte", [](TcpConnection& peer) { ASSERT_EQ(::send(peer.Fd(), "u", 1, MSG_OOB), 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop(1);
    auto& readiness = asio::use_service<Readiness>(loop);
    ASSERT_TRUE(readiness.Usable());
    auto pair = ConnectedPair();
    ASSERT_TRUE(pair.watched.Valid() && pair.peer.Valid());
    std::vector<std::uint32_t> reports;
    bool deleted = false;
    auto* recorder = new Recorder(reports, deleted);
    readiness.Enlist(*recorder);
    ASSERT_EQ(readiness.Watch(pair.watched.Fd(), *recorder, 0), 0);
    // The watch's own report: writable, nothing to read yet.
    ASSERT_TRUE(RunUntil(loop, [&] { return !reports.empty(); }));
    reports.clear();

    c.act(pair.peer);
    std::uint32_t seen = 0;
    ASSERT_TRUE(RunUntil(loop, [&] {
      for (auto events : reports) seen |= events;
      const bool wanted = c.bytesOnly ? (seen & EPOLLIN) != 0 : (seen & Readiness::kNotBytesOnly) != 0;
      return wanted;
    }));
    EXPECT_NE(seen & Readiness::kReadable, 0u);
    EXPECT_EQ((seen & Readiness::kNotBytesOnly) == 0, c.bytesOnly) << std::hex << seen;
    readiness.Delist(*recorder);
    readiness.Retire(recorder);
    EXPECT_TRUE(deleted);
  }
}

// Reports taken in one round may name a watcher that something else retires, with its socket
// closed, before they are all handed out: a report earlier in the round, or a handler that runs
// between the taking and the handing out. The watcher must live until then.
TEST(ReadinessTest, AWatcherRetiredWhileReportsNameItLivesUntilTheyAreHandedOut) {
  asio::io_context loop(1);
  auto& readiness = asio::use_service<Readiness>(loop);
  ASSERT_TRUE(readiness.Usable());
  auto first = ConnectedPair();
  auto second = ConnectedPair();
  ASSERT_TRUE(first.watched.Valid() && second.watched.Valid());
  std::vector<std::uint32_t> firstReports;
  std::vector<std::uint32_t> secondReports;
  bool firstDeleted = false;
  bool secondDeleted = false;
  auto* one = new Recorder(firstReports, firstDeleted);
  auto* other = new Recorder(secondReports, secondDeleted);
  readiness.Enlist(*one);
  readiness.Enlist(*other);
  ASSERT_EQ(readiness.Watch(first.watched.Fd(), *one, 0), 0);
  ASSERT_EQ(readiness.Watch(second.watched.Fd(), *other, 1), 0);
  ASSERT_TRUE(RunUntil(loop, [&] { return firstReports.size() == 1 && secondReports.size() == 1; }));

  // Both sockets get bytes before the loop runs again, so one round reports both; whichever
  // report comes first retires both watchers.
  auto retireBoth = [&] {
    if (first.watched.Valid()) {
      first.watched.Close();
      second.watched.Close();
      readiness.Delist(*one);
      readiness.Delist(*other);
      readiness.Retire(one);
      readiness.Retire(other);
    }
  };
  one->onReport = retireBoth;
  other->onReport = retireBoth;
  ASSERT_EQ(::send(first.peer.Fd(), "a", 1, 0), 1);
  ASSERT_EQ(::send(second.peer.Fd(), "b", 1, 0), 1);
  ASSERT_TRUE(RunUntil(loop, [&] { return firstDeleted && secondDeleted; }));
  EXPECT_EQ(firstReports.size(), 2u);
  EXPECT_EQ(secondReports.size(), 2u);

  // A set that has just been made takes the first round as soon as it is asked to wait, and hands
  // it out from a handler of its own.
  asio::io_context freshLoop(1);
  auto& fresh = asio::use_service<Readiness>(freshLoop);
  auto third = ConnectedPair();
  ASSERT_TRUE(third.watched.Valid());
  std::vector<std::uint32_t> thirdReports;
  bool thirdDeleted = false;
  auto* late = new Recorder(thirdReports, thirdDeleted);
  fresh.Enlist(*late);
  bool retiredBeforeItsReport = false;
  asio::post(freshLoop, [&] {
    // Posted ahead of that handler, so it runs between the taking and the handing out.
    asio::post(freshLoop, [&] {
      retiredBeforeItsReport = thirdReports.empty();
      third.watched.Close();
      fresh.Delist(*late);
      fresh.Retire(late);
      EXPECT_FALSE(thirdDeleted);
    });
    ASSERT_EQ(fresh.Watch(third.watched.Fd(), *late, 0), 0);
  });
  ASSERT_TRUE(RunUntil(freshLoop, [&] { return thirdDeleted; }));
  EXPECT_TRUE(retiredBeforeItsReport);
  EXPECT_EQ(thirdReports.size(), 1u);
}

// Watchers still listed when their loop goes away are abandoned, so that they close their sockets
// and let go.
TEST(ReadinessTest, AbandonsTheWatchersStillListedWhenTheLoopGoes) {
  auto pair = ConnectedPair();
  ASSERT_TRUE(pair.watched.Valid());
  std::vector<std::uint32_t> reports;
  bool deleted = false;
  auto* recorder = new Recorder(reports, deleted);
  {
    asio::io_context loop(1);
    auto& readiness = asio::use_service<Readiness>(loop);
    readiness.Enlist(*recorder);
    ASSERT_EQ(readiness.Watch(pair.watched.Fd(), *recorder, 0), 0);
    ASSERT_TRUE(RunUntil(loop, [&] { return !reports.empty(); }));
    EXPECT_FALSE(recorder->abandoned);
  }
  EXPECT_TRUE(recorder->abandoned);
  EXPECT_FALSE(deleted);
  delete recorder;
}

}  // namespace
}  // namespace farlo

#endif
