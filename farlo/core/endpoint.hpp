#pragma once
// The endpoint runner, which turns one configured endpoint into a running forwarder, and the
// process-wide list of proxies that the stop on a signal closes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "farlo/core/config.hpp"
#include "farlo/core/proxy.hpp"

namespace farlo {

// An endpoint ready to open: its route header and both addresses are built.
struct PreparedEndpoint {
  Endpoint endpoint;
  std::vector<std::uint8_t> header;
  NetAddr frontend;
  NetAddr backend;
};

// Nothing for an endpoint whose type is neither "tcp" nor "udp" (it is skipped silently). A path
// that cannot be encoded logs "Error: ..." and ends the process with status 1.
std::optional<PreparedEndpoint> PrepareEndpoint(const Endpoint& endpoint, std::uint32_t srcId);

// Creates the proxy, logs the endpoint line, lists the proxy and starts its Run. A listen failure
// logs "Error: ..." and ends the process with status 1.
void RunEndpoint(EventLoops& loops, PreparedEndpoint prepared);

// Ends a start that cannot go on: logs "Error: " and `reason`, and ends the process with status
// 1. With memory exhausted the line itself may fail; the status still tells then.
[[noreturn]] void ExitWithError(std::string_view reason);

// Appends to the process-wide list under its lock.
void AddProxy(std::shared_ptr<Proxy> proxy);
// Calls Close on every listed proxy, in order, under the list's lock.
void CloseProxies();

}  // namespace farlo
