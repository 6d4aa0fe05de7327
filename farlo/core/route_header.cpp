#include "farlo/core/route_header.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "platform/ip_address.hpp"
#include "platform/line_logger.hpp"

namespace farlo {
namespace {

void putU16(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint16_t value) {
  buffer[offset] = static_cast<std::uint8_t>(value & 0xFF);
  buffer[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    buffer[offset + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
}

// The relays read an address as a 32-bit little-endian number whose most significant byte is the
// first dotted one, so the address bytes go out reversed.
void putIPv4(std::vector<std::uint8_t>& buffer, std::size_t offset, const std::array<std::uint8_t, 4>& ip) {
  for (std::size_t i = 0; i < 4; ++i) {
    buffer[offset + i] = ip[3 - i];
  }
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text) {
  return platform::To4(platform::ParseIP(text));
}

// The text is shown in quotes, with the bytes that would break the quotes or the log line escaped.
std::string notIPv4(std::string_view field, const std::string& text) {
  std::string message(field);
  message += " \"";
  for (const char c : platform::LineSafe(text)) {
    if (c == '"') message += '\\';
    message += c;
  }
  message += "\" is not an IPv4 address";
  return message;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> BuildHeader(const Endpoint& endpoint, std::uint32_t srcId) {
  const std::size_t n = endpoint.Path.size();
  if (n == 0) {
    return std::vector<std::uint8_t>{};
  }
  if (n > MaxPathNodes) {
    return "path of " + std::to_string(n) + " nodes is longer than the route header holds (" +
           std::to_string(MaxPathNodes) + ")";
  }
  const auto endpointIp = parseIPv4(endpoint.EndpointIP);
  if (!endpointIp) {
    return notIPv4("endpointIp", endpoint.EndpointIP);
  }

  const std::size_t length = HeaderLength + NodeLength * n;
  std::vector<std::uint8_t> header(length, 0);
  putU16(header, 0, static_cast<std::uint16_t>(length));
  header[2] = static_cast<std::uint8_t>(n);
  putU32(header, 4, srcId);
  putIPv4(header, 8, *endpointIp);
  putU16(header, 12, static_cast<std::uint16_t>(endpoint.EndpointPort & 0xFFFF));

  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = endpoint.Path[i];
    const std::string position = "paths[" + std::to_string(i) + "].";
    const auto inIp = parseIPv4(node.InIp);
    if (!inIp) {
      return notIPv4(position + "inIp", node.InIp);
    }
    const auto outIp = parseIPv4(node.OutIp);
    if (!outIp) {
      return notIPv4(position + "outIp", node.OutIp);
    }
    const std::size_t block = HeaderLength + NodeLength * i;
    putIPv4(header, block, *inIp);
    putU16(header, block + 4, node.InPort);
    putIPv4(header, block + 6, *outIp);
  }
  return header;
}

}  // namespace farlo
