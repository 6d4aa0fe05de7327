#pragma once
// The route header put in front of every forwarded TCP stream and UDP datagram of an endpoint
// with a path, so that the relays know the client, the destination and the nodes to pass through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "farlo/core/config.hpp"

namespace farlo {

inline constexpr std::size_t HeaderLength = 14;  // bytes of the fixed part
inline constexpr std::size_t NodeLength = 10;    // bytes per node
inline constexpr std::size_t HeaderBufferSize = 200;
inline constexpr std::size_t MaxPathNodes = (HeaderBufferSize - HeaderLength) / NodeLength;  // 18

// Empty for an endpoint without a path; otherwise 14 + 10 * n bytes:
//   0  u16 LE total length      2  u8 n      3  u8 0      4  u32 LE client id
//   8  IPv4 endpointIp (bytes reversed)      12 u16 LE low 16 bits of endpointPort
//   then per node: IPv4 inIp (reversed), u16 LE inPort, IPv4 outIp (reversed)
// A path that cannot be encoded (more than 18 nodes, or an address that is not IPv4) gives the
// reason as text instead.
std::variant<std::vector<std::uint8_t>, std::string> BuildHeader(const Endpoint& endpoint, std::uint32_t srcId);

}  // namespace farlo
