#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sched.h>
#include <sys/stat.h>
#elif defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
namespace {

class TcpSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(fd_, 0) << errno; }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  int intOption(int level, int name) const {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd_, level, name, &value, &length), 0) << errno;
    return value;
  }

  void ExpectKeepAlive(int idleSeconds, int intervalSeconds) const {
    EXPECT_NE(intOption(SOL_SOCKET, SO_KEEPALIVE), 0);
#ifdef __APPLE__
    EXPECT_EQ(intOption(IPPROTO_TCP, TCP_KEEPALIVE), idleSeconds);
#else
    EXPECT_EQ(intOption(IPPROTO_TCP, TCP_KEEPIDLE), idleSeconds);
#endif
    EXPECT_EQ(intOption(IPPROTO_TCP, TCP_KEEPINTVL), intervalSeconds);
  }

  // Makes the socket a listener on a free loopback port and returns its address.
  sockaddr_in ListenOnLoopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    EXPECT_EQ(listen(fd_, 1), 0) << errno;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0) << errno;
    return address;
  }

  int fd_ = socket(AF_INET, SOCK_STREAM, 0);
};

TEST_F(TcpSocket, EnableKeepAliveSetsIdleAndIntervalApart) {
  ASSERT_EQ(EnableKeepAlive(fd_, 15, 7), 0);
  ExpectKeepAlive(15, 7);
}

TEST_F(TcpSocket, SetReusePortTurnsTheOptionOn) {
  ASSERT_EQ(intOption(SOL_SOCKET, SO_REUSEPORT), 0);
  ASSERT_EQ(SetReusePort(fd_), 0);
  EXPECT_NE(intOption(SOL_SOCKET, SO_REUSEPORT), 0);
}

// What the TCP forwarder relies on where the system says accepted sockets keep the listener's
// options: set once on the listener, they are on every accepted connection.
TEST_F(TcpSocket, AcceptedSocketsKeepTheListenersOptionsWhereTheSystemSaysSo) {
  if (!AcceptedSocketsKeepListenerOptions()) GTEST_SKIP() << "each accepted socket gets its options itself here";
  const int on = 1;
  ASSERT_EQ(setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  ASSERT_EQ(EnableKeepAlive(fd_, 15, 7), 0);
  sockaddr_in address = ListenOnLoopback();
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  const int accepted = accept(fd_, nullptr, nullptr);
  ASSERT_GE(accepted, 0) << errno;
  close(client);
  close(fd_);
  fd_ = accepted;  // the options read below are the accepted socket's

  EXPECT_NE(intOption(IPPROTO_TCP, TCP_NODELAY), 0);
  ExpectKeepAlive(15, 7);
}

// What the programs' own sockets have, however they were made: non-blocking, close-on-exec and,
// where sends cannot be told not to, free of SIGPIPE.
void ExpectOwnSocketProperties(int fd) {
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
#ifdef __APPLE__
  int noSigPipe = 0;
  socklen_t length = sizeof noSigPipe;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, &length), 0) << errno;
  EXPECT_NE(noSigPipe, 0);
#endif
}

TEST_F(TcpSocket, AcceptNonBlockingHandsOutNonBlockingCloseOnExecClients) {
  sockaddr_in address = ListenOnLoopback();
  ASSERT_EQ(fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK), 0);
  errno = 0;
  EXPECT_EQ(AcceptNonBlocking(fd_), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  const int accepted = AcceptNonBlocking(fd_);
  ASSERT_GE(accepted, 0) << errno;
  ExpectOwnSocketProperties(accepted);
  char byte = 0;
  EXPECT_EQ(recv(accepted, &byte, 1, 0), -1);  // nothing sent yet, and the call must not block
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  close(accepted);
  close(client);

  errno = 0;
  EXPECT_EQ(AcceptNonBlocking(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(TcpSocket, OpenStreamSocketGivesSocketsLikeAcceptedOnesOfEitherFamily) {
  sockaddr_in address = ListenOnLoopback();
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = OpenStreamSocket(family);
    ASSERT_GE(fd, 0) << family << ": " << errno;
    ExpectOwnSocketProperties(fd);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0) << errno;
    EXPECT_EQ(local.ss_family, family);
    if (family == AF_INET) {
      // Non-blocking: the connection is under way, or already made, when the call returns.
      const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << errno;
    }
    close(fd);
  }
  errno = 0;
  EXPECT_EQ(OpenStreamSocket(-1), -1);
  EXPECT_NE(errno, 0);
}

// A client that reset while it waited in the listen queue is handed out, to fail when it is used,
// or passed over as one that gave up: never an error that would stop the listener.
TEST_F(TcpSocket, AcceptNonBlockingPassesOverAClientThatResetWhileQueued) {
  sockaddr_in address = ListenOnLoopback();
  ASSERT_EQ(fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  const linger resetOnClose{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose), 0) << errno;
  close(client);

  errno = 0;
  const int accepted = AcceptNonBlocking(fd_);
  if (accepted >= 0) {
    close(accepted);
    return;
  }
  EXPECT_TRUE(errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

TEST(SocketOptionTest, FailuresReturnTheErrnoValue) {
  EXPECT_EQ(EnableKeepAlive(-1, 15, 15), EBADF);
  EXPECT_EQ(SetReusePort(-1), EBADF);
}

// The most connections that the system lets wait on the listener `fd`, as it shows them: the
// socket diagnostics of Linux, the socket information of macOS. Nothing where it shows none.
std::optional<unsigned> GrantedBacklog(int fd) {
#if defined(__linux__)
  struct stat self {};
  if (fstat(fd, &self) != 0) return std::nullopt;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_LISTEN;
  std::optional<unsigned> granted;
  if (send(diag, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
    // A dump of this machine's IPv4 listeners comes in a few datagrams at most.
    for (int reads = 0; !done && reads < 1000; ++reads) {
      ssize_t length = recv(diag, buffer, sizeof buffer, 0);
      if (length <= 0) break;
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
           message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* listener = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // For a listener the write queue is the most that may wait to be accepted.
        if (listener->idiag_inode == self.st_ino) granted = listener->idiag_wqueue;
      }
    }
  }
  close(diag);
  return granted;
#elif defined(__APPLE__)
  socket_fdinfo info{};
  if (proc_pidfdinfo(getpid(), fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(info.psi.soi_qlimit);
#else
  (void)fd;
  return std::nullopt;
#endif
}

// The queue a loopback listener gets when it asks for `backlog`.
std::optional<unsigned> QueueOfAListenerAskingFor(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<unsigned> granted;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, backlog) == 0) {
    granted = GrantedBacklog(fd);
  }
  close(fd);
  return granted;
}

// Asked of listen(), the backlog gets the deepest queue that the system grants, which a listener
// asking for the most an int holds gets too, and it is taken whole, not cut.
TEST(SystemLimitsTest, MaxListenBacklogGetsTheDeepestQueueTheSystemGrants) {
  const int backlog = MaxListenBacklog();
  const std::optional<unsigned> ours = QueueOfAListenerAskingFor(backlog);
  const std::optional<unsigned> deepest = QueueOfAListenerAskingFor(std::numeric_limits<int>::max());
  if (!ours || !deepest) GTEST_SKIP() << "the system shows no listener's queue limit";
  EXPECT_EQ(*ours, *deepest);
  EXPECT_EQ(*ours, static_cast<unsigned>(backlog));
}

TEST(SystemLimitsTest, AvailableCpuCountIsWithinTheHardware) {
  const unsigned count = AvailableCpuCount();
  EXPECT_GE(count, 1u);
  if (const unsigned hardware = std::thread::hardware_concurrency(); hardware != 0) {
    EXPECT_LE(count, hardware);
  }
}

#ifdef __linux__
// The count follows the affinity mask of the caller, not the machine.
TEST(SystemLimitsTest, AvailableCpuCountFollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0) << errno;
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;

  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0) << errno;
  const unsigned count = AvailableCpuCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0) << errno;
  EXPECT_EQ(count, 1u);
}
#endif

// A thread that waits until the test ends.
class WaitingThread {
 public:
  WaitingThread() : thread_([released = release_.get_future()] { released.wait(); }) {}
  ~WaitingThread() {
    release_.set_value();
    thread_.join();
  }
  pthread_t Handle() { return thread_.native_handle(); }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

#ifdef __linux__
TEST(SystemLimitsTest, KeepThreadOnCpuBindsTheNthCpuCountedRoundTheMask) {
  cpu_set_t available;
  ASSERT_EQ(sched_getaffinity(0, sizeof available, &available), 0) << errno;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &available)) cpus.push_back(cpu);
  }
  const auto count = static_cast<unsigned>(cpus.size());
  WaitingThread waiting;
  for (const unsigned nth : {0u, count - 1, count, count + 1}) {
    SCOPED_TRACE(nth);
    ASSERT_EQ(KeepThreadOnCpu(waiting.Handle(), nth), 0);
    cpu_set_t kept;
    ASSERT_EQ(pthread_getaffinity_np(waiting.Handle(), sizeof kept, &kept), 0);
    EXPECT_EQ(CPU_COUNT(&kept), 1);
    EXPECT_TRUE(CPU_ISSET(cpus[nth % count], &kept));
  }
}
#else
TEST(SystemLimitsTest, KeepThreadOnCpuIsNotOffered) {
  WaitingThread waiting;
  EXPECT_EQ(KeepThreadOnCpu(waiting.Handle(), 0), ENOTSUP);
}
#endif

// Lowers the soft limit first so that the raise shows; 0 when the raise reached as far as it should.
int lowerThenRaiseOpenFileLimit() {
  constexpr rlim_t kLowered = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = std::min(hard, kLowered);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  RaiseOpenFileLimit();
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
#ifdef __APPLE__
  // The ceiling here is the per-process sysctl limit, below an unlimited hard limit.
  return hard <= kLowered || limit.rlim_cur > kLowered ? 0 : 1;
#else
  return limit.rlim_cur == hard ? 0 : 1;
#endif
}

// Both of these change the whole process, so they run in a child.
TEST(ProcessSettingsDeathTest, RaiseOpenFileLimitLiftsTheSoftLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(lowerThenRaiseOpenFileLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessSettingsDeathTest, IgnoreBrokenPipeTurnsTheSignalIntoEPIPE) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        IgnoreBrokenPipe();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(2);
        close(pair[1]);
        const char byte = 'x';
        const bool failedWithEPIPE = write(pair[0], &byte, 1) == -1 && errno == EPIPE;
        std::_Exit(failedWithEPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
