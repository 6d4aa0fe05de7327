#pragma once
// The endpoint runner, which turns one configured endpoint into a running forwarder, and the
// process-wide list of proxies that the stop on a signal closes.

#include <cstdint>
#include <memory>

#include "farlo/config.hpp"
#include "farlo/proxy.hpp"

namespace farlo {

// Builds the route header and both addresses, creates the proxy, logs the endpoint line, lists the
// proxy and starts its Run. A listen failure or a path that cannot be encoded logs "Error: ..."
// and ends the process with status 1. An endpoint of another type than "tcp" or "udp" is skipped.
void RunEndpoint(EventLoops& loops, Endpoint endpoint, std::uint32_t srcId);

// Appends to the process-wide list under its lock.
void AddProxy(std::shared_ptr<Proxy> proxy);
// Calls Close on every listed proxy, in order, under the list's lock.
void CloseProxies();

}  // namespace farlo
