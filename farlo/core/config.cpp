#include "farlo/core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fatal_record.hpp"
#include "platform/net_error.hpp"

namespace farlo {
namespace {

using json = nlohmann::json;

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The members of the three object kinds. A name is looked for exactly among its object's keys
// before it is looked for without regard to ASCII case.
enum class Key {
  None,
  ClientID,
  Endpoints,
  Type,
  LocalIP,
  LocalPort,
  EndpointIP,
  EndpointPort,
  Paths,
  InIp,
  InPort,
  OutIp,
};

struct KeyName {
  std::string_view name;
  Key key;
};

constexpr KeyName kConfigKeys[] = {{"clientId", Key::ClientID}, {"endpoints", Key::Endpoints}};
constexpr KeyName kEndpointKeys[] = {
    {"type", Key::Type},         {"localIp", Key::LocalIP},           {"localPort", Key::LocalPort},
    {"endpointIp", Key::EndpointIP}, {"endpointPort", Key::EndpointPort}, {"paths", Key::Paths},
};
constexpr KeyName kNodeKeys[] = {{"inIp", Key::InIp}, {"inPort", Key::InPort}, {"outIp", Key::OutIp}};

template <std::size_t N>
Key matchKey(const KeyName (&keys)[N], std::string_view member) {
  for (const auto& k : keys) {
    if (k.name == member) {
      return k.key;
    }
  }
  for (const auto& k : keys) {
    if (equalIgnoringAsciiCase(k.name, member)) {
      return k.key;
    }
  }
  return Key::None;
}

// Fills a ClientConfig from the parser's events in document order, so that a later member
// overwrites an earlier one whatever the letter case of the two names. Every frame on the stack
// is one open object or array; values that land nowhere are walked past by Skip frames.
class ConfigDecoder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ClientConfig& Config() { return config_; }

  bool null() {
    if (appendedElement()) {
      return true;
    }
    switch (pendingKey()) {
      case Key::Endpoints:
        config_.Endpoints.clear();
        break;
      case Key::Paths:
        currentEndpoint().Path.clear();
        break;
      default:
        break;
    }
    return true;
  }

  bool boolean(bool) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }

  // nlohmann reports a number written with a minus sign here, and one with a fraction, an exponent
  // or beyond the 64-bit range as a float, which no integer field takes.
  bool number_integer(number_integer_t value) {
    if (appendedElement()) {
      return true;
    }
    if (std::int64_t* field = signedField()) {
      *field = value;
    }
    return true;
  }

  bool number_unsigned(number_unsigned_t value) {
    if (appendedElement()) {
      return true;
    }
    switch (pendingKey()) {
      case Key::ClientID:
        if (value <= std::numeric_limits<std::uint32_t>::max()) {
          config_.ClientID = static_cast<std::uint32_t>(value);
        }
        break;
      case Key::InPort:
        if (value <= std::numeric_limits<std::uint16_t>::max()) {
          currentNode().InPort = static_cast<std::uint16_t>(value);
        }
        break;
      default:
        if (std::int64_t* field = signedField();
            field != nullptr && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *field = static_cast<std::int64_t>(value);
        }
        break;
    }
    return true;
  }

  bool string(string_t& value) {
    if (appendedElement()) {
      return true;
    }
    switch (pendingKey()) {
      case Key::Type:
        currentEndpoint().Type = value;
        break;
      case Key::LocalIP:
        currentEndpoint().LocalIP = value;
        break;
      case Key::EndpointIP:
        currentEndpoint().EndpointIP = value;
        break;
      case Key::InIp:
        currentNode().InIp = value;
        break;
      case Key::OutIp:
        currentNode().OutIp = value;
        break;
      default:
        break;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (stack_.empty()) {
      stack_.push_back({Kind::ConfigObject});
      return true;
    }
    switch (stack_.back().kind) {
      case Kind::EndpointsArray:
        config_.Endpoints.emplace_back();
        stack_.push_back({Kind::EndpointObject});
        break;
      case Kind::PathsArray:
        currentEndpoint().Path.emplace_back();
        stack_.push_back({Kind::NodeObject});
        break;
      default:
        stack_.push_back({Kind::Skip});
        break;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (appendedElement()) {
      stack_.push_back({Kind::Skip});
      return true;
    }
    switch (pendingKey()) {
      case Key::Endpoints:
        config_.Endpoints.clear();
        stack_.push_back({Kind::EndpointsArray});
        break;
      case Key::Paths:
        currentEndpoint().Path.clear();
        stack_.push_back({Kind::PathsArray});
        break;
      default:
        stack_.push_back({Kind::Skip});
        break;
    }
    return true;
  }

  bool key(string_t& member) {
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Kind::ConfigObject:
        frame.key = matchKey(kConfigKeys, member);
        break;
      case Kind::EndpointObject:
        frame.key = matchKey(kEndpointKeys, member);
        break;
      case Kind::NodeObject:
        frame.key = matchKey(kNodeKeys, member);
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() {
    stack_.pop_back();
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { ConfigObject, EndpointsArray, EndpointObject, PathsArray, NodeObject, Skip };

  struct Frame {
    Kind kind;
    Key key = Key::None;  // the member whose value comes next, for object frames
  };

  // An element of the endpoint or node list that is not an object still takes its place in the
  // list, with every field zero.
  bool appendedElement() {
    if (stack_.empty()) {
      return false;
    }
    switch (stack_.back().kind) {
      case Kind::EndpointsArray:
        config_.Endpoints.emplace_back();
        return true;
      case Kind::PathsArray:
        currentEndpoint().Path.emplace_back();
        return true;
      default:
        return false;
    }
  }

  // The key the next value belongs to; None at the top level, inside skipped values and for
  // unknown members.
  Key pendingKey() const { return stack_.empty() ? Key::None : stack_.back().key; }

  bool scalar() {
    appendedElement();
    return true;
  }

  std::int64_t* signedField() {
    switch (pendingKey()) {
      case Key::LocalPort:
        return &currentEndpoint().LocalPort;
      case Key::EndpointPort:
        return &currentEndpoint().EndpointPort;
      default:
        return nullptr;
    }
  }

  // Only reached while an endpoint object or one of its lists is open, so the list is not empty.
  Endpoint& currentEndpoint() { return config_.Endpoints.back(); }
  Node& currentNode() { return currentEndpoint().Path.back(); }

  ClientConfig config_;
  std::vector<Frame> stack_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool inNumberRun(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether `token` is a whole JSON number, and if so whether the parser might find it beyond the
// range of a double: one with an exponent, or with more integer digits than any 64-bit integer
// has. The parser reads every such number as a float.
struct NumberShape {
  bool valid = false;
  bool mayOverflow = false;
};

NumberShape numberShape(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i == token.size()) return {};
  std::size_t integerDigits = 1;
  if (token[i] == '0') {
    ++i;
  } else {
    integerDigits = digits();
    if (integerDigits == 0) return {};
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return {};
  }
  bool exponent = false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return {};
    exponent = true;
  }
  return {i == token.size(), exponent || integerDigits > 20};
}

// The parser refuses a number beyond the range of a double, which JSON allows. Such a number is
// a float, and no field takes a float, so any other float serves in its place: each number that
// might be out of range becomes "0e0" padded with blanks to its length (it has at least three
// characters). Every token keeps its kind and its place, so the document stays exactly as valid
// as it was. Strings are stepped over; `storage` holds the copy once a number has to change.
std::string_view withNumbersInRange(std::string_view document, std::string& storage) {
  std::size_t i = 0;
  while (i < document.size()) {
    const char c = document[i];
    if (c == '"') {
      for (++i; i < document.size() && document[i] != '"'; ++i) {
        if (document[i] == '\\') ++i;
      }
      ++i;
    } else if (inNumberRun(c)) {
      const std::size_t start = i;
      while (i < document.size() && inNumberRun(document[i])) ++i;
      const auto token = document.substr(start, i - start);
      if (const NumberShape shape = numberShape(token); shape.valid && shape.mayOverflow) {
        if (storage.empty()) {
          storage = document;
          document = storage;
        }
        storage.replace(start, token.size(), token.size(), ' ');
        storage.replace(start, 3, "0e0");
      }
    } else {
      ++i;
    }
  }
  return document;
}

std::optional<Error> readWholeFile(const std::string& path, std::string& contents) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error{platform::PathErrorText("open", path, errno)};
  }
  std::optional<Error> err;
  char buffer[65536];
  for (;;) {
    // One byte past the limit tells a file that is too large from one that ends there.
    const std::size_t room = ConfigFileLimit + 1 - contents.size();
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
      if (contents.size() > ConfigFileLimit) {
        err = Error{platform::PathErrorText("read", path, EFBIG)};
        break;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = Error{platform::PathErrorText("read", path, errno)};
      break;
    }
  }
  ::close(fd);
  return err;
}

// The compilers spell a function as its whole signature; the stack names it by its qualified name:
// "farlo::ClientConfig farlo::ParseClientConfig(const std::string&, ...)" -> "farlo::ParseClientConfig".
std::string qualifiedName(std::string_view signature) {
  // GCC appends the template arguments of a specialisation.
  if (const auto with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The parameter list is the parenthesised group that closes last; scope names such as
  // "(anonymous namespace)" come before it.
  if (const auto close = signature.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (signature[i] == ')') {
        ++depth;
      } else if (signature[i] == '(' && --depth == 0) {
        signature = signature.substr(0, i);
        break;
      }
    }
  }
  // The return type ends at the last blank outside brackets.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    switch (signature[i]) {
      case '<':
      case '(':
        ++depth;
        break;
      case '>':
      case ')':
        --depth;
        break;
      case ' ':
        if (depth == 0) {
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return std::string(signature.substr(start));
}

bool sameLocation(const platform::SourceLocation& a, const platform::SourceLocation& b) {
  return a.line() == b.line() && a.column() == b.column() && std::string_view(a.file_name()) == b.file_name();
}

}  // namespace

ClientConfig DecodeClientConfig(std::string_view document) {
  // The parser would quietly step over a byte-order mark, but the file must be plain JSON.
  if (document.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return {};
  }
  // The parser also takes a NUL byte for the end of the text, and would accept whatever follows
  // one. JSON has no place for a NUL byte, not even inside a string.
  if (document.find('\0') != std::string_view::npos) {
    return {};
  }
  std::string storage;
  document = withNumbersInRange(document, storage);
  ConfigDecoder decoder;
  if (!json::sax_parse(document.begin(), document.end(), &decoder, json::input_format_t::json, true)) {
    return {};
  }
  return std::move(decoder.Config());
}

ClientConfig ParseClientConfig(const std::string& configFilePath, platform::SourceLocation caller) {
  std::string contents;
  CheckError(readWholeFile(configFilePath, contents), platform::SourceLocation::current(), caller);
  return DecodeClientConfig(contents);
}

void CheckError(const std::optional<Error>& err, platform::SourceLocation where, platform::SourceLocation caller) {
  if (!err) {
    return;
  }
  std::vector<platform::Frame> stack{platform::FrameAt(qualifiedName(where.function_name()), where)};
  // Called without naming its caller, both locations are the reporting call itself.
  if (!sameLocation(where, caller)) {
    stack.push_back(platform::FrameAt(qualifiedName(caller.function_name()), caller));
  }
  platform::Fatal(err->text, stack);
}

}  // namespace farlo
