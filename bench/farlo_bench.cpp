// What a forwarded connection or datagram costs before any socket is touched: the route header
// built once per endpoint, the address text of every log line, and the client lookup that every
// UDP datagram goes through.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "farlo/core/config.hpp"
#include "farlo/udp/datagram_queue.hpp"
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

// Handing datagrams of `range(0)` bytes from the receiving loop to a client's loop, in batches of
// 32 as one receive call brings them: put each, publish the batch, take it on the other side.
// Both sides run on one thread here, so the figure is the bookkeeping without the wake-up.
void BM_DatagramHandOff(benchmark::State& state) {
  struct Client {};
  constexpr int kBatch = 32;
  farlo::DatagramQueue<Client> queue(1024, 512 << 10);
  farlo::DatagramQueue<Client>::Load load;
  const auto client = std::make_shared<Client>();
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Put(client, payload.data(), payload.size());
    benchmark::DoNotOptimize(queue.Publish());
    while (queue.Take(load)) benchmark::DoNotOptimize(load.items.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DatagramHandOff)->Arg(64)->Arg(1400);

}  // namespace
