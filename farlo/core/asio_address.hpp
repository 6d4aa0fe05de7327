#pragma once
// Between the addresses of log lines and configuration, and the endpoints that sockets take.

#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/ip_address.hpp"

namespace farlo {

// The family a socket must have for `ip`: IPv4 for a 4-byte or IPv4-mapped IP, else IPv6.
bool IsV4Family(const platform::IP& ip);

// The socket address for `address` in the family IsV4Family picks (an empty IP is the wildcard of
// that family); nullopt when the port lies outside 0..65535.
std::optional<asio::ip::address> ToAsioIP(const platform::IP& ip);
std::optional<asio::ip::tcp::endpoint> ToTcpEndpoint(const platform::Address& address);
std::optional<asio::ip::udp::endpoint> ToUdpEndpoint(const platform::Address& address);

// The first-hop form: an empty IP is dialled as 0.0.0.0.
std::optional<asio::ip::tcp::endpoint> ToTcpDialEndpoint(const platform::Address& address);
std::optional<asio::ip::udp::endpoint> ToUdpDialEndpoint(const platform::Address& address);

platform::Address FromAsio(const asio::ip::address& ip, unsigned short port);
inline platform::Address FromAsio(const asio::ip::tcp::endpoint& e) { return FromAsio(e.address(), e.port()); }
inline platform::Address FromAsio(const asio::ip::udp::endpoint& e) { return FromAsio(e.address(), e.port()); }

// A socket call that failed while a listener was opened: which call, and why.
struct SocketFailure {
  std::string call;
  std::error_code ec;
};

// "listen NETWORK ADDRESS: CALL: reason", the text a listener that cannot be opened reports.
std::string ListenErrorText(std::string_view network, const platform::Address& frontend, const SocketFailure& failure);

// The cause part of an error text for a failed socket call: the fixed text for an operation on a
// closed socket or a passed deadline, else "SYSCALL: reason".
std::string SocketErrorCause(std::string_view syscall, const std::error_code& ec);

}  // namespace farlo
