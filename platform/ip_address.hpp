#pragma once
// IP addresses and network addresses as text: the parser of configured IP text and the printed
// form used in log lines and error texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An IP of 4 bytes, 16 bytes, or none (the empty address).
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;  // 0, 4 or 16

  bool operator==(const IP&) const = default;
};

// Dotted IPv4 (four decimal fields of at most 255, leading zeros read as decimal), IPv6 text and
// IPv4-mapped or embedded-IPv4 IPv6 text. Anything else, a zone suffix included, gives the empty IP.
// Never resolves names.
IP ParseIP(std::string_view text);

IP IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
IP IPv6(const std::array<std::uint8_t, 16>& bytes);

// The four bytes of a 4-byte or IPv4-mapped IP.
std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip);
inline bool IsIPv4(const IP& ip) { return To4(ip).has_value(); }
bool IsMulticast(const IP& ip);

// Dotted decimal for IPv4 and IPv4-mapped IPs, RFC 5952 for other IPv6, "" for the empty IP.
std::string IPString(const IP& ip);

// IP, port and, for IPv6, an optional zone. The port is kept as configured (it may lie outside
// 0..65535; such an address cannot be bound or connected to).
struct Address {
  IP ip;
  std::int64_t port = 0;
  std::string zone;

  bool operator==(const Address&) const = default;
};

// "1.2.3.4:80", "[::1]:80", "[fe80::1%en0]:80", ":80" for the empty IP.
std::string AddressString(const Address& address);

}  // namespace platform
