/*
 * Keeps text flags in a map by name, fills them from the argument list and renders the usage text.
 * Flags have to be defined before parsing, because an unknown name ends the parse as a failure or
 * a help request. Parse itself only reports an outcome; printing and exiting are left to
 * ParseOrExit, so the parser can be run without ending the process.
 */
#include "platform/flags.hpp"

#include <cstdlib>
#include <utility>

#include <unistd.h>

#include "platform/fd_write.hpp"
#include "platform/utf8.hpp"

namespace platform {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The caller's prefix selects the escape form; the byte adds exactly two lowercase digits, so 0x1b
// after \x gives \x1b.
void appendHexEscape(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

FlagParseResult failure(std::string message) {
  return FlagParseResult{FlagParseResult::Outcome::Failed, std::move(message)};
}

}  // namespace

FlagSet::FlagSet(std::string invocationName) : invocationName_(std::move(invocationName)) {}

const std::string& FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  // Map nodes do not move when others are inserted, which keeps earlier returned references valid.
  // Defining a name again resets the same storage.
  Flag& flag = flags_[name];
  // Copies the default before the next line moves from it.
  flag.value = defaultValue;
  flag.defaultValue = std::move(defaultValue);
  flag.usage = std::move(usage);
  return flag.value;
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A lone "-" counts as a non-flag. Passing this test also means at least one character is left
    // once the dashes are removed, which rest.front() below relies on.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      break;
    }
    std::string_view rest = arg;
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    // Rejects a third dash and an empty name, as in "---f" or "-=x".
    if (rest.front() == '-' || rest.front() == '=') {
      return failure("bad flag syntax: " + arg);
    }
    // Splits at the first '=', so "-f=a=b" sets f to "a=b". Without one, npos makes the whole rest
    // the name.
    const std::size_t equals = rest.find('=');
    const std::string name(rest.substr(0, equals));
    const auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // Reached only for names not in the map, so a program that defines its own "h" flag gets
      // that flag instead of help.
      if (name == "h" || name == "help") {
        return FlagParseResult{FlagParseResult::Outcome::HelpRequested, {}};
      }
      return failure("flag provided but not defined: -" + name);
    }
    // "-f=" sets an empty value. Without '=', the next argument is taken whatever it looks like:
    // "-f -a" sets f to "-a". Values set before a later failure stay changed.
    if (equals != std::string_view::npos) {
      flag->second.value = rest.substr(equals + 1);
    } else if (next < args.size()) {
      flag->second.value = args[next++];
    } else {
      return failure("flag needs an argument: -" + name);
    }
  }
  return FlagParseResult{};
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + invocationName_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + " string\n    \t" + flag.usage;
    if (!flag.defaultValue.empty()) {
      text += " (default " + QuoteText(flag.defaultValue) + ")";
    }
    text += '\n';
  }
  return text;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int index = 1; index < argc; ++index) {
    args.emplace_back(argv[index]);
  }
  const FlagParseResult result = Parse(args);
  switch (result.outcome) {
    case FlagParseResult::Outcome::Parsed:
      return;
    case FlagParseResult::Outcome::HelpRequested:
      WriteFully(STDERR_FILENO, Usage());
      std::exit(0);
    case FlagParseResult::Outcome::Failed:
      // The message carries no line feed of its own; joining it with the usage text lets both go
      // out in one call.
      WriteFully(STDERR_FILENO, result.message + "\n" + Usage());
      std::exit(2);
  }
}

std::string QuoteText(std::string_view text) {
  std::string quoted = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Sorts each position into three cases: 0 is a byte outside valid UTF-8, escaped alone; above
    // 1 is a multi-byte character, handled whole; the rest are single bytes for the switch below.
    const std::size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      appendHexEscape(quoted, "\\x", byte);
      ++pos;
      continue;
    }
    if (length > 1) {
      const auto second = static_cast<unsigned char>(text[pos + 1]);
      // U+0080..U+009F are control characters too; they take the four-digit escape.
      if (byte == 0xc2 && second < 0xa0) {
        appendHexEscape(quoted, "\\u00", second);
      } else {
        quoted += text.substr(pos, length);
      }
      pos += length;
      continue;
    }
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\v': quoted += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          appendHexEscape(quoted, "\\x", byte);
        } else {
          quoted += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  quoted += '"';
  return quoted;
}

}  // namespace platform
