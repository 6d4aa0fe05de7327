/*
 * Pins down the bytes BuildHeader writes for an endpoint and its path of nodes, and the messages
 * it gives when it refuses. BuildHeader returns either the bytes or a reason as text; headerOf
 * expects the first and refusalOf the second, so each test compares plain values. The header is 14
 * bytes followed by 10 for each node, with numbers and addresses written lowest byte first. An
 * empty path gives no header at all.
 */
#include "farlo/core/route_header.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace farlo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// The protocol and the first address and port are the same for every test; none of the expected
// bytes come from them.
Endpoint withPath(std::string endpointIp, std::int64_t endpointPort, std::vector<Node> path) {
  return Endpoint{"tcp", "127.0.0.1", 8000, std::move(endpointIp), endpointPort, std::move(path)};
}

Bytes headerOf(const Endpoint& endpoint, std::uint32_t srcId) {
  auto built = BuildHeader(endpoint, srcId);
  if (const auto* reason = std::get_if<std::string>(&built)) {
    // An empty result is also what an empty path gives, so the failure recorded here is what tells
    // a refusal apart.
    ADD_FAILURE() << "header not built: " << *reason;
    return {};
  }
  return std::get<Bytes>(built);
}

std::string refusalOf(const Endpoint& endpoint) {
  auto built = BuildHeader(endpoint, 1);
  if (const auto* reason = std::get_if<std::string>(&built)) {
    return *reason;
  }
  // Matches none of the expected reasons, so a header built by mistake fails the comparison.
  return "(header built)";
}

TEST(RouteHeaderTest, OneNodeByteForByte) {
  const Endpoint endpoint = withPath("10.0.0.1", 443, {{"192.168.1.2", 700, "172.16.0.9"}});
  EXPECT_THAT(headerOf(endpoint, 7),
              ElementsAreArray<std::uint8_t>({0x18, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A,
                                              0xBB, 0x01, 0x02, 0x01, 0xA8, 0xC0, 0xBC, 0x02, 0x09, 0x00, 0x10, 0xAC}));
}

TEST(RouteHeaderTest, EighteenNodesFillTheHeaderInPathOrder) {
  std::vector<Node> path;
  for (std::uint8_t i = 0; i < 18; ++i) {
    path.push_back({"10.1." + std::to_string(i) + ".1", static_cast<std::uint16_t>(1000 + i),
                    "10.2." + std::to_string(i) + ".2"});
  }
  const Bytes header = headerOf(withPath("10.0.0.1", 443, path), 7);
  // 14 + 18 * 10 = 194, the longest header there is, since a path of 19 nodes is refused.
  ASSERT_EQ(header.size(), 194u);
  EXPECT_THAT(Bytes(header.begin(), header.begin() + 4), ElementsAreArray<std::uint8_t>({194, 0, 18, 0}));
  for (std::size_t i = 0; i < 18; ++i) {
    // Node i starts at 14 + 10 * i, so node 17 takes bytes 184 to 193. Address and port differ
    // from node to node, which would show any swap in the order.
    const auto block = header.begin() + static_cast<std::ptrdiff_t>(14 + 10 * i);
    const auto port = static_cast<std::uint16_t>(1000 + i);
    EXPECT_THAT(Bytes(block, block + 10),
                ElementsAreArray<std::uint8_t>({1, static_cast<std::uint8_t>(i), 1, 10,
                                                static_cast<std::uint8_t>(port & 0xFF),
                                                static_cast<std::uint8_t>(port >> 8), 2,
                                                static_cast<std::uint8_t>(i), 2, 10}))
        << "node " << i;
  }
}

TEST(RouteHeaderTest, NineteenNodesAreRefused) {
  const std::vector<Node> path(19, Node{"10.1.0.1", 1000, "10.2.0.2"});
  EXPECT_EQ(refusalOf(withPath("10.0.0.1", 443, path)),
            "path of 19 nodes is longer than the route header holds (18)");
}

TEST(RouteHeaderTest, ClientIdAndPortFillTheirBytes) {
  struct Case {
    std::uint32_t srcId;
    std::int64_t endpointPort;
    Bytes expected;  // bytes 4 to 7, then 12 and 13
  };
  // A port outside 16 bits is not refused; its low 16 bits are written. 70000 is 0x11170, which
  // leaves 0x1170 and so the bytes 70 11; 65536 leaves 0, and -1 leaves 0xFFFF.
  const Case cases[] = {
      {4294967295u, 443, {0xFF, 0xFF, 0xFF, 0xFF, 0xBB, 0x01}},
      {0x01020304, 70000, {0x04, 0x03, 0x02, 0x01, 0x70, 0x11}},
      {0, 65535, {0, 0, 0, 0, 0xFF, 0xFF}},
      {0, 65536, {0, 0, 0, 0, 0, 0}},
      {0, -1, {0, 0, 0, 0, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const Bytes header = headerOf(withPath("10.0.0.1", c.endpointPort, {{"10.1.0.1", 1, "10.2.0.2"}}), c.srcId);
    ASSERT_EQ(header.size(), 24u);
    EXPECT_THAT((Bytes{header[4], header[5], header[6], header[7], header[12], header[13]}),
                ElementsAreArray(c.expected))
        << "client " << c.srcId << " port " << c.endpointPort;
  }
}

TEST(RouteHeaderTest, IPv4MappedAddressesAreWrittenAsIPv4) {
  const Bytes dotted = headerOf(withPath("10.0.0.1", 443, {{"192.168.1.2", 700, "172.16.0.9"}}), 7);
  // The last address has its IPv4 part in hex: ac10:9 is AC 10 00 09, which is 172.16.0.9.
  const Bytes mapped =
      headerOf(withPath("::ffff:10.0.0.1", 443, {{"::ffff:192.168.1.2", 700, "::ffff:ac10:9"}}), 7);
  EXPECT_EQ(mapped, dotted);
}

TEST(RouteHeaderTest, AddressesThatAreNotIPv4AreRefused) {
  struct Case {
    Endpoint endpoint;
    std::string reason;
  };
  const Node good{"10.1.0.1", 1, "10.2.0.2"};
  // Each case has a single bad address, so the order in which they are checked is left open. The
  // reason names the field, with nodes counted from 0, and quotes the text with quotes and line
  // breaks escaped.
  const Case cases[] = {
      {withPath("::1", 443, {good}), "endpointIp \"::1\" is not an IPv4 address"},
      {withPath("", 443, {good}), "endpointIp \"\" is not an IPv4 address"},
      {withPath("example.com", 443, {good}), "endpointIp \"example.com\" is not an IPv4 address"},
      {withPath("10.0.0.1", 443, {{"fe80::1", 1, "10.2.0.2"}}), "paths[0].inIp \"fe80::1\" is not an IPv4 address"},
      {withPath("10.0.0.1", 443, {good, {"10.1.0.1", 1, ""}}), "paths[1].outIp \"\" is not an IPv4 address"},
      {withPath("10.0.0.1", 443, {good, good, {"10.1.0.256", 1, "10.2.0.2"}}),
       "paths[2].inIp \"10.1.0.256\" is not an IPv4 address"},
      {withPath("a\"b\n", 443, {good}), "endpointIp \"a\\\"b\\n\" is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(c.endpoint), c.reason);
  }
}

TEST(RouteHeaderTest, EmptyPathGivesAnEmptyHeader) {
  // "::1" and "" are refused when there are nodes, but with an empty path the endpoint address
  // does not matter.
  for (const char* endpointIp : {"10.0.0.1", "::1", ""}) {
    EXPECT_THAT(headerOf(withPath(endpointIp, 443, {}), 7), ::testing::IsEmpty()) << endpointIp;
  }
}

}  // namespace
}  // namespace farlo
