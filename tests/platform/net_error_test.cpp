/*
 * Pins the exact wording of network error messages, from a bare errno value up to a complete line.
 * ErrnoText gives the reason, SyscallCause and PathErrorText put a call or path before it, and
 * OpErrorText takes such a cause as the tail of its layout. Strings are compared whole, except for
 * an unknown errno value.
 */
#include "platform/net_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

TEST(ErrnoTextTest, GivesTheSystemReasonWithALowerCaseFirstLetter) {
  struct Case {
    int errnoValue;
    std::string want;
  };
  // The wording comes from the C library, hence the branches by platform. The EDOTDOT row shows
  // that a leading acronym keeps its capitals.
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"},
      {EADDRINUSE, "address already in use"},
#ifdef __APPLE__
      {EADDRNOTAVAIL, "can't assign requested address"},
#else
      {EADDRNOTAVAIL, "cannot assign requested address"},
#endif
      {EINVAL, "invalid argument"},
      {EMFILE, "too many open files"},
      {ENOENT, "no such file or directory"},
      {EISDIR, "is a directory"},
      {EACCES, "permission denied"},
      {EPIPE, "broken pipe"},
      {ECONNRESET, "connection reset by peer"},
      {ENETUNREACH, "network is unreachable"},
      {EIO, "input/output error"},
#ifdef __linux__
      {EDOTDOT, "RFS specific error"},
#endif
  };
  // One expectation serves all rows, so the errno value is streamed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnoValue), c.want) << c.errnoValue;
}

TEST(ErrnoTextTest, NamesAnUnknownValue) {
  const std::string text = ErrnoText(99999);
  // A result of 0 from rfind at position 0 means that the text starts with these words.
  EXPECT_EQ(text.rfind("unknown error", 0), 0u) << text;
  EXPECT_NE(text.find("99999"), std::string::npos) << text;
}

TEST(NetErrorTextTest, SyscallAndPathCauses) {
  EXPECT_EQ(SyscallCause("bind", EADDRINUSE), "bind: address already in use");
  EXPECT_EQ(PathErrorText("open", "./config/farlo.json", ENOENT), "open ./config/farlo.json: no such file or directory");
  EXPECT_EQ(PathErrorText("read", "./config", EISDIR), "read ./config: is a directory");
}

TEST(NetErrorTextTest, OpErrorLayouts) {
  // The third field is the zone: "en0" is printed as %en0 inside the brackets, and an empty one
  // leaves no trace.
  const Address local{IPv4(127, 0, 0, 1), 4000, ""};
  const Address remote{IPv4(127, 0, 0, 1), 53, ""};
  const Address scoped{ParseIP("fe80::1"), 80, "en0"};
  // An IP without a value prints as nothing, which leaves ":8080".
  const Address unbound{IP{}, 8080, ""};

  // A null local end drops the arrow; with both ends null the address part goes too.
  EXPECT_EQ(OpErrorText("listen", "tcp4", nullptr, &remote, SyscallCause("bind", EADDRINUSE)),
            "listen tcp4 127.0.0.1:53: bind: address already in use");
  EXPECT_EQ(OpErrorText("write", "udp", &local, &remote, SyscallCause("write", ECONNREFUSED)),
            "write udp 127.0.0.1:4000->127.0.0.1:53: write: connection refused");
  EXPECT_EQ(OpErrorText("accept", "tcp", nullptr, nullptr, kClosedConnectionText),
            "accept tcp: use of closed network connection");
  EXPECT_EQ(OpErrorText("dial", "tcp6", nullptr, &scoped, SyscallCause("connect", ENETUNREACH)),
            "dial tcp6 [fe80::1%en0]:80: connect: network is unreachable");
  EXPECT_EQ(OpErrorText("listen", "tcp6", nullptr, &unbound, SyscallCause("bind", EACCES)),
            "listen tcp6 :8080: bind: permission denied");
}

}  // namespace
}  // namespace platform
