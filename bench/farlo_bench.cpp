// What a forwarded connection or datagram costs before any socket is touched: the route header
// built once per endpoint, the address text of every log line, and the client lookup that every
// UDP datagram goes through.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "farlo/core/config.hpp"
#include "farlo/core/route_header.hpp"
#include "farlo/udp/udp_proxy.hpp"
#include "platform/ip_address.hpp"

namespace {

farlo::Endpoint EndpointWithNodes(int nodes) {
  farlo::Endpoint endpoint;
  endpoint.Type = "tcp";
  endpoint.LocalIP = "127.0.0.1";
  endpoint.LocalPort = 8000;
  endpoint.EndpointIP = "198.51.100.7";
  endpoint.EndpointPort = 443;
  for (int i = 0; i < nodes; ++i) {
    endpoint.Path.push_back(farlo::Node{"203.0.113." + std::to_string(i + 1), static_cast<std::uint16_t>(9000 + i),
                                        "192.0.2." + std::to_string(i + 1)});
  }
  return endpoint;
}

void BM_BuildHeader(benchmark::State& state) {
  const auto endpoint = EndpointWithNodes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(farlo::BuildHeader(endpoint, 42));
}
BENCHMARK(BM_BuildHeader)->Arg(0)->Arg(1)->Arg(farlo::MaxPathNodes);

void BM_AddressString(benchmark::State& state, const char* ip, const char* zone) {
  const platform::Address address{platform::ParseIP(ip), 51820, zone};
  for (auto _ : state) benchmark::DoNotOptimize(platform::AddressString(address));
}
BENCHMARK_CAPTURE(BM_AddressString, ipv4, "192.0.2.10", "");
BENCHMARK_CAPTURE(BM_AddressString, ipv4_mapped, "::ffff:192.0.2.10", "");
BENCHMARK_CAPTURE(BM_AddressString, ipv6, "2001:db8:0:0:1:0:0:1", "");
BENCHMARK_CAPTURE(BM_AddressString, ipv6_zone, "fe80::1", "en0");

// The key of a datagram's source and the search for its entry, in a table of `range(0)` clients
// whose sources differ by port, as many flows from one host do.
void BM_ConnTrackLookup(benchmark::State& state, const char* ip) {
  const auto clients = static_cast<unsigned short>(state.range(0));
  const auto address = asio::ip::make_address(ip);
  std::unordered_map<farlo::connTrackKey, int, farlo::connTrackKeyHash> table;
  std::vector<asio::ip::udp::endpoint> sources;
  for (unsigned short i = 0; i < clients; ++i) {
    sources.emplace_back(address, static_cast<unsigned short>(40000 + i));
    table.emplace(farlo::newUDPConnTrackKey(sources.back()), i);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& source = sources[next];
    next = next + 1 == sources.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(table.find(farlo::newUDPConnTrackKey(source)));
  }
}
BENCHMARK_CAPTURE(BM_ConnTrackLookup, ipv4, "127.0.0.1")->Arg(8)->Arg(10000);
BENCHMARK_CAPTURE(BM_ConnTrackLookup, ipv6, "2001:db8::5")->Arg(8)->Arg(10000);

}  // namespace
