#include "farlo/core/asio_address.hpp"

#include <net/if.h>

#include <asio/error.hpp>

#include "platform/net_error.hpp"

namespace farlo {

bool IsV4Family(const platform::IP& ip) { return platform::IsIPv4(ip); }

std::optional<asio::ip::address> ToAsioIP(const platform::IP& ip) {
  if (auto v4 = platform::To4(ip)) return asio::ip::address_v4(*v4);
  if (ip.size == 16) return asio::ip::address_v6(ip.bytes);
  return asio::ip::address_v6::any();
}

namespace {

bool PortInRange(std::int64_t port) { return port >= 0 && port <= 65535; }

template <typename Endpoint>
std::optional<Endpoint> ToEndpoint(const platform::Address& address, bool emptyIsV4) {
  if (!PortInRange(address.port)) return std::nullopt;
  auto port = static_cast<unsigned short>(address.port);
  if (address.ip.size == 0 && emptyIsV4) return Endpoint(asio::ip::address_v4::any(), port);
  return Endpoint(*ToAsioIP(address.ip), port);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> ToTcpEndpoint(const platform::Address& address) {
  return ToEndpoint<asio::ip::tcp::endpoint>(address, false);
}
std::optional<asio::ip::udp::endpoint> ToUdpEndpoint(const platform::Address& address) {
  return ToEndpoint<asio::ip::udp::endpoint>(address, false);
}
std::optional<asio::ip::tcp::endpoint> ToTcpDialEndpoint(const platform::Address& address) {
  return ToEndpoint<asio::ip::tcp::endpoint>(address, true);
}
std::optional<asio::ip::udp::endpoint> ToUdpDialEndpoint(const platform::Address& address) {
  return ToEndpoint<asio::ip::udp::endpoint>(address, true);
}

platform::Address FromAsio(const asio::ip::address& ip, unsigned short port) {
  platform::Address address;
  address.port = port;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    address.ip = platform::IPv4(b[0], b[1], b[2], b[3]);
  } else {
    auto v6 = ip.to_v6();
    address.ip = platform::IPv6(v6.to_bytes());
    if (auto scope = v6.scope_id()) {
      char name[IF_NAMESIZE] = {};
      address.zone = if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
    }
  }
  return address;
}

std::string SocketErrorCause(std::string_view syscall, const std::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return std::string(platform::kClosedConnectionText);
  }
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::system_category() || ec.category() == std::generic_category()) {
    return platform::SyscallCause(syscall, ec.value());
  }
  return std::string(syscall) + ": " + ec.message();
}

std::string ListenErrorText(std::string_view network, const platform::Address& frontend, const SocketFailure& failure) {
  return platform::OpErrorText("listen", network, nullptr, &frontend, SocketErrorCause(failure.call, failure.ec));
}

}  // namespace farlo
