#pragma once
// The configuration records, the decoder of the configuration file, and the fatal report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include "platform/source_location.hpp"
#include <string>
#include <string_view>
#include <vector>

namespace farlo {

struct Node {
  std::string InIp;
  std::uint16_t InPort = 0;
  std::string OutIp;

  bool operator==(const Node&) const = default;
};

struct Endpoint {
  std::string Type;
  std::string LocalIP;
  std::int64_t LocalPort = 0;
  std::string EndpointIP;
  std::int64_t EndpointPort = 0;
  std::vector<Node> Path;

  bool operator==(const Endpoint&) const = default;
};

struct ClientConfig {
  std::uint32_t ClientID = 0;
  std::vector<Endpoint> Endpoints;

  bool operator==(const ClientConfig&) const = default;
};

// Decodes a configuration document. A document that is empty or not valid JSON (a byte-order mark
// or anything after the top-level value, a NUL byte included) yields the empty configuration; a
// number of any size is valid JSON. Inside a valid document, members are matched to keys exactly,
// then without regard to ASCII case, the later of two wins, and a value of the wrong kind (a
// number out of its field's range included) leaves its field as it was. Fails only for want of
// memory (std::bad_alloc).
ClientConfig DecodeClientConfig(std::string_view document);

// The most a configuration file may hold, far above what any real one needs. Reading stops one
// byte past it, so that an endless input (a device, a pipe) is refused quickly.
inline constexpr std::size_t ConfigFileLimit = std::size_t{16} << 20;

// Reads and decodes the file; a file that cannot be read, or that holds more than ConfigFileLimit
// bytes ("read PATH: file too large"), ends the process with the fatal record.
ClientConfig ParseClientConfig(const std::string& configFilePath,
                               platform::SourceLocation caller = platform::SourceLocation::current());

// An error as its text, e.g. "open ./config/farlo.json: no such file or directory".
struct Error {
  std::string text;
};

// Returns when there is no error; otherwise writes the fatal record (naming `where` and the frames
// that called it) and ends the process with status 1.
void CheckError(const std::optional<Error>& err,
                platform::SourceLocation where = platform::SourceLocation::current(),
                platform::SourceLocation caller = platform::SourceLocation::current());

}  // namespace farlo
