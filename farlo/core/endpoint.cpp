#include "farlo/core/endpoint.hpp"

#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "farlo/core/route_header.hpp"
#include "platform/ip_address.hpp"
#include "platform/line_logger.hpp"

namespace farlo {

namespace {

std::mutex proxiesLock;
std::vector<std::shared_ptr<Proxy>> proxies;

platform::Address MakeAddress(const std::string& ipText, std::int64_t port) {
  return platform::Address{platform::ParseIP(ipText), port, {}};
}

}  // namespace

std::optional<PreparedEndpoint> PrepareEndpoint(const Endpoint& endpoint, std::uint32_t srcId) {
  bool tcp = endpoint.Type == "tcp";
  if (!tcp && endpoint.Type != "udp") return std::nullopt;

  auto built = BuildHeader(endpoint, srcId);
  if (auto* reason = std::get_if<std::string>(&built)) {
    ExitWithError("endpoint " + platform::LineSafe(endpoint.EndpointIP) + ":" + std::to_string(endpoint.EndpointPort) +
                  " on " + endpoint.Type + "/" +
                  platform::AddressString(MakeAddress(endpoint.LocalIP, endpoint.LocalPort)) + ": " + *reason);
  }

  auto frontend = MakeAddress(endpoint.LocalIP, endpoint.LocalPort);
  auto backend = endpoint.Path.empty() ? MakeAddress(endpoint.EndpointIP, endpoint.EndpointPort)
                                       : MakeAddress(endpoint.Path.front().InIp, endpoint.Path.front().InPort);
  PreparedEndpoint prepared{endpoint, std::get<std::vector<std::uint8_t>>(std::move(built)), {}, {}};
  if (tcp) {
    prepared.frontend = TCPAddr{frontend};
    prepared.backend = TCPAddr{backend};
  } else {
    prepared.frontend = UDPAddr{frontend};
    prepared.backend = UDPAddr{backend};
  }
  return prepared;
}

void RunEndpoint(EventLoops& loops, PreparedEndpoint prepared) {
  auto made = NewProxy(loops, prepared.frontend, prepared.backend, prepared.header);
  if (auto* error = std::get_if<ProxyError>(&made)) ExitWithError(error->text);
  auto proxy = std::get<std::shared_ptr<Proxy>>(std::move(made));

  auto addressOf = [](const NetAddr& a) { return std::visit([](const auto& v) { return v.address; }, a); };
  platform::Log("Endpoint: " + platform::LineSafe(prepared.endpoint.EndpointIP) + ":" +
                std::to_string(prepared.endpoint.EndpointPort) +
                " Listen Address: " + platform::AddressString(addressOf(prepared.frontend)) + " to " +
                platform::AddressString(addressOf(prepared.backend)));
  AddProxy(proxy);
  // A stopped proxy is not restarted; it stays listed.
  proxy->Run([] {});
}

void ExitWithError(std::string_view reason) {
  try {
    platform::Log("Error: " + std::string(reason));
  } catch (const std::bad_alloc&) {
  }
  _exit(1);
}

void AddProxy(std::shared_ptr<Proxy> proxy) {
  std::lock_guard lock(proxiesLock);
  proxies.push_back(std::move(proxy));
}

void CloseProxies() {
  std::lock_guard lock(proxiesLock);
  for (auto& proxy : proxies) proxy->Close();
}

}  // namespace farlo
