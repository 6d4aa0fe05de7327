#include "farlo/core/proxy.hpp"

#include <cstdio>
#include <cstdlib>

#include "farlo/tcp/tcp_proxy.hpp"
#include "farlo/udp/udp_proxy.hpp"

namespace farlo {

namespace {

template <typename P>
std::variant<std::shared_ptr<Proxy>, ProxyError> Widen(std::variant<std::shared_ptr<P>, ProxyError> made) {
  if (auto* error = std::get_if<ProxyError>(&made)) return *error;
  return std::shared_ptr<Proxy>(std::get<std::shared_ptr<P>>(std::move(made)));
}

}  // namespace

std::variant<std::shared_ptr<Proxy>, ProxyError> NewProxy(EventLoops& loops, const NetAddr& frontend,
                                                          const NetAddr& backend,
                                                          std::span<const std::uint8_t> header) {
  if (auto* tcpFrontend = std::get_if<TCPAddr>(&frontend)) {
    if (auto* tcpBackend = std::get_if<TCPAddr>(&backend)) {
      return Widen(TCPProxy::New(loops, tcpFrontend->address, tcpBackend->address, header));
    }
  } else if (auto* udpFrontend = std::get_if<UDPAddr>(&frontend)) {
    if (auto* udpBackend = std::get_if<UDPAddr>(&backend)) {
      return Widen(UDPProxy::New(loops, udpFrontend->address, udpBackend->address, header));
    }
  }
  // Only a programming error pairs two kinds of address.
  std::fputs("Unsupported protocol\n", stderr);
  std::abort();
}

}  // namespace farlo
