// Any bytes as a configuration document: decoding takes them all without failing, and every
// endpoint it yields gets a route header that the relays can take, or a reason why there is none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "farlo/core/config.hpp"
#include "farlo/core/route_header.hpp"
#include "fuzz/check.hpp"

namespace {

// The largest header that fits the relays' buffer together with its length field.
constexpr std::size_t kLongestHeader = 194;

unsigned readU16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return unsigned{bytes[offset]} | unsigned{bytes[offset + 1]} << 8;
}

std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | bytes[offset + i];
  return value;
}

void checkHeader(const farlo::Endpoint& endpoint, std::uint32_t clientId) {
  const std::size_t nodes = endpoint.Path.size();
  const auto built = farlo::BuildHeader(endpoint, clientId);
  if (const auto* reason = std::get_if<std::string>(&built)) {
    if (nodes == 0) fuzz::Fail("an endpoint without a path has no header but the error " + *reason);
    if (reason->empty()) fuzz::Fail("a path of " + std::to_string(nodes) + " nodes fails without a reason");
    return;
  }
  const auto& header = std::get<std::vector<std::uint8_t>>(built);
  const std::string shape = std::to_string(header.size()) + " header bytes for " + std::to_string(nodes) + " nodes";
  if (nodes == 0) {
    if (!header.empty()) fuzz::Fail(shape);
    return;
  }
  if (header.size() != farlo::HeaderLength + farlo::NodeLength * nodes || header.size() > kLongestHeader) {
    fuzz::Fail(shape);
  }
  // The relays find the header's end and the node count in the header itself.
  if (readU16(header, 0) != header.size() || header[2] != nodes || header[3] != 0) {
    fuzz::Fail(shape + " that describe themselves otherwise");
  }
  if (readU32(header, 4) != clientId) fuzz::Fail(shape + " that carry another client id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const farlo::ClientConfig config = farlo::DecodeClientConfig(document);
  for (const farlo::Endpoint& endpoint : config.Endpoints) checkHeader(endpoint, config.ClientID);
  return 0;
}
