// IP text from any bytes: an IP that parses prints as text that parses back to the same IP and
// prints the same again. The same bytes, read as an address of any IP, port and zone, print
// without failing, in the bracketed form exactly when the host part needs it.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/flags.hpp"
#include "platform/ip_address.hpp"

namespace {

// An IPv4-mapped IP prints dotted and so parses back as the 4-byte IP; both stand for one address.
platform::IP normalised(const platform::IP& ip) {
  if (const auto v4 = platform::To4(ip)) return platform::IPv4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  return ip;
}

std::string shown(std::string_view text) { return platform::QuoteText(text); }

void checkPrintsBack(const platform::IP& ip, std::string_view origin) {
  const std::string printed = platform::IPString(ip);
  const platform::IP again = platform::ParseIP(printed);
  if (again.size == 0 || normalised(again) != normalised(ip)) {
    fuzz::Fail(std::string(origin) + " prints as " + shown(printed) + ", which parses otherwise");
  }
  if (platform::IPString(again) != printed) {
    fuzz::Fail(std::string(origin) + " prints as " + shown(printed) + " but reparsed as " +
               shown(platform::IPString(again)));
  }
}

void checkParse(std::string_view text) {
  const platform::IP ip = platform::ParseIP(text);
  if (ip.size == 0) {
    if (ip != platform::IP{}) fuzz::Fail(shown(text) + " parses to an empty IP with bytes set");
    return;
  }
  if (ip.size != 4 && ip.size != 16) fuzz::Fail(shown(text) + " parses to " + std::to_string(ip.size) + " bytes");
  checkPrintsBack(ip, shown(text));
}

void checkAddress(FuzzedDataProvider& provider) {
  platform::Address address;
  switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      break;
    case 1: {
      const auto b = provider.ConsumeBytes<std::uint8_t>(4);
      if (b.size() == 4) address.ip = platform::IPv4(b[0], b[1], b[2], b[3]);
      break;
    }
    default: {
      const auto b = provider.ConsumeBytes<std::uint8_t>(16);
      std::array<std::uint8_t, 16> bytes{};
      for (std::size_t i = 0; i < b.size(); ++i) bytes[i] = b[i];
      address.ip = platform::IPv6(bytes);
      break;
    }
  }
  address.port = provider.ConsumeIntegral<std::int64_t>();
  address.zone = provider.ConsumeRandomLengthString(64);

  const std::string text = platform::AddressString(address);
  const std::string host = platform::IPString(address.ip) + (address.zone.empty() ? "" : "%" + address.zone);
  const bool bracketed = (address.ip.size == 16 && !platform::IsIPv4(address.ip)) || !address.zone.empty();
  const std::string expected = bracketed ? "[" + host + "]:" + std::to_string(address.port)
                                         : host + ":" + std::to_string(address.port);
  if (text != expected) fuzz::Fail("address printed as " + shown(text) + ", not " + shown(expected));
  if (address.ip.size != 0) checkPrintsBack(address.ip, "an IP of " + std::to_string(address.ip.size) + " bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkParse(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  checkAddress(provider);
  return 0;
}
