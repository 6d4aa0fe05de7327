#include "platform/ip_address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace platform {

// Failure messages show the address, not a dump of the struct.
static void PrintTo(const IP& ip, std::ostream* out) { *out << '"' << IPString(ip) << "\" (" << int{ip.size} << " bytes)"; }

namespace {

struct ParseCase {
  std::string text;
  IP want;
};

// Builds an address from its 16-bit groups, high byte first: 0x2001 becomes 0x20, 0x01. Groups
// left out at the end stay zero; more than eight would write past the array.
IP v6(std::initializer_list<unsigned> groups) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t i = 0;
  for (unsigned group : groups) {
    bytes[i++] = static_cast<std::uint8_t>(group >> 8);
    bytes[i++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return IPv6(bytes);
}

TEST(ParseIPTest, AcceptsDottedIPv4WithDecimalLeadingZeros) {
  // Leading zeros do not mean octal, so 010 is 10 and not 8, and they may exceed three digits, as
  // in 0000255.
  const ParseCase cases[] = {
      {"1.2.3.4", IPv4(1, 2, 3, 4)},
      {"0.0.0.0", IPv4(0, 0, 0, 0)},
      {"255.255.255.255", IPv4(255, 255, 255, 255)},
      {"010.1.1.1", IPv4(10, 1, 1, 1)},
      {"127.000.000.001", IPv4(127, 0, 0, 1)},
      {"0000255.08.09.0", IPv4(255, 8, 9, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIP(c.text), c.want) << c.text;
}

TEST(ParseIPTest, AcceptsIPv6Forms) {
  const ParseCase cases[] = {
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:db8::1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8:0:0:0:0:0:1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3::6:7:8", v6({1, 2, 3, 0, 0, 6, 7, 8})},
      {"1::8", v6({1, 0, 0, 0, 0, 0, 0, 8})},
      {"0001:00aB::fFfF", v6({1, 0xab, 0, 0, 0, 0, 0, 0xffff})},
      {"::ffff:1.2.3.4", v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"::ffff:010.001.2.3", v6({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203})},
      {"64:ff9b::1.2.3.4", v6({0x64, 0xff9b, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIP(c.text), c.want) << c.text;
}

TEST(ParseIPTest, RejectsEverythingElse) {
  const char* const cases[] = {
      "",
      "256.1.1.1",
      "1.2.3.256",
      "99999999999999999999.1.1.1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1. 2.3.4",
      "1..3.4",
      "1.2.3.",
      ".1.2.3",
      "+1.2.3.4",
      "-1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.4:80",
      "1.2.3.4/24",
      "localhost",
      ":::",
      ":",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "::00000",
      "1::2::3",
      "1:::2",
      ":1::",
      "::1:",
      "1:",
      ":1",
      "::g",
      "fe80::1%en0",
      "fe80::1%",
      "[::1]",
      "[::1]:80",
      "::1 ",
      "::1.2.3",
      "::256.1.1.1",
      "::1.2.3.4:1",
      "::1.2.3.4.5",
      "1.2.3.4::",
      "::ffff:1.2.3.4 ",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7::1.2.3.4",
      "::ffff:0x1.2.3.4",
  };
  for (const char* text : cases) {
    const IP ip = ParseIP(text);
    EXPECT_EQ(ip.size, 0) << '"' << text << '"';
    EXPECT_EQ(ip, IP{}) << '"' << text << '"';
  }
}

TEST(IPStringTest, PrintsCanonicalFormsThatParseBackToTheSameIP) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The longest run of two or more zero groups becomes the double colon, the first one on a tie:
  // 1:0:0:2:0:0:3:4 gives 1::2:0:0:3:4, but 1:0:0:2:0:0:0:3 gives 1:0:0:2::3. A dotted tail
  // outside the mapped form is printed in hex.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"010.001.000.255", "10.1.0.255"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:102:304", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:2:3:4:0:0", "::1:2:3:4:0:0"},
      {"1:0:2:0:0:0:3:4", "1:0:2::3:4"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"fe80::1:2", "fe80::1:2"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"ff02::1", "ff02::1"},
  };
  for (const auto& c : cases) {
    const IP ip = ParseIP(c.text);
    ASSERT_NE(ip.size, 0) << c.text;
    EXPECT_EQ(IPString(ip), c.want) << c.text;
    const IP reparsed = ParseIP(IPString(ip));
    // A mapped address prints as plain dotted text, which is parsed without the ::ffff: prefix, so
    // the four IPv4 bytes are compared instead of the whole IP.
    if (IsIPv4(ip)) {
      EXPECT_EQ(To4(reparsed), To4(ip)) << c.text;
    } else {
      EXPECT_EQ(reparsed, ip) << c.text;
    }
  }
  EXPECT_EQ(IPString(IP{}), "");
}

TEST(IPKindTest, To4AndIsMulticast) {
  struct Case {
    std::string text;
    bool v4;
    bool multicast;
  };
  const Case cases[] = {
      {"224.0.0.1", true, true},
      {"239.255.255.255", true, true},
      {"223.255.255.255", true, false},
      {"240.0.0.0", true, false},
      {"::ffff:224.0.0.251", true, true},
      {"::ffff:10.0.0.1", true, false},
      {"::224.0.0.1", false, false},
      {"::1:ffff:224.0.0.1", false, false},
      {"ff02::1", false, true},
      {"ff00::", false, true},
      {"fe80::1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const IP ip = ParseIP(c.text);
    EXPECT_EQ(IsIPv4(ip), c.v4) << c.text;
    EXPECT_EQ(IsMulticast(ip), c.multicast) << c.text;
  }
  EXPECT_EQ(To4(ParseIP("::ffff:1.2.3.4")), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(To4(IPv4(5, 6, 7, 8)), (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
}

TEST(AddressStringTest, BracketsIPv6AndPrintsThePortAsGiven) {
  struct Case {
    Address address;
    std::string want;
  };
  // The port is printed without a range check, so 70000 and -1 appear as they are. An IP of size 0
  // prints as nothing, leaving :80.
  const Case cases[] = {
      {{IPv4(1, 2, 3, 4), 80, ""}, "1.2.3.4:80"},
      {{ParseIP("::ffff:1.2.3.4"), 80, ""}, "1.2.3.4:80"},
      {{ParseIP("::1"), 80, ""}, "[::1]:80"},
      {{ParseIP("fe80::1"), 80, "en0"}, "[fe80::1%en0]:80"},
      {{IP{}, 80, ""}, ":80"},
      {{IP{}, 0, ""}, ":0"},
      {{IPv4(127, 0, 0, 1), 70000, ""}, "127.0.0.1:70000"},
      {{ParseIP("::1"), -1, ""}, "[::1]:-1"},
      {{IPv4(127, 0, 0, 1), INT64_MAX, ""}, "127.0.0.1:9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressString(c.address), c.want) << c.want;
}

}  // namespace
}  // namespace platform
