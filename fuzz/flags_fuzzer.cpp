// Any argument vector (the input split at NUL bytes) for the flag sets of both programs: parsing
// ends in one of its three outcomes, and a failure names its cause in one of the three messages.
// Each argument also goes through the quoting of the usage text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/well_formed_utf8.hpp"
#include "platform/flags.hpp"

namespace {

struct FlagDefinition {
  const char* name;
  const char* defaultValue;
  const char* usage;
};

struct Program {
  const char* invocationName;
  std::vector<FlagDefinition> flags;
};

// As the two programs define them.
const std::vector<Program> kPrograms = {
    {"farlo", {{"config", "./config/farlo.json", "config file"}}},
    {"velmo-helper",
     {{"f", "网卡名", "-f utun0"}, {"a", "IP地址", "-a 10.0.0.1"}, {"m", "子网掩码", "-m 255.255.0"}, {"t", "MTU", "-t 1472"}}},
};

std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return args;
    input.remove_prefix(end + 1);
  }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void checkFailure(const Program& program, const std::vector<std::string>& args, const std::string& message) {
  const auto defined = [&program](std::string_view name) {
    return std::any_of(program.flags.begin(), program.flags.end(),
                       [name](const FlagDefinition& flag) { return name == flag.name; });
  };
  const std::string context = std::string(program.invocationName) + ": " + platform::QuoteText(message);
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNoValue = "flag needs an argument: -";
  if (startsWith(message, kSyntax)) {
    const std::string arg = message.substr(kSyntax.size());
    if (!startsWith(arg, "-") || std::find(args.begin(), args.end(), arg) == args.end()) {
      fuzz::Fail(context + " names no argument given");
    }
  } else if (startsWith(message, kUndefined)) {
    const std::string name = message.substr(kUndefined.size());
    if (defined(name) || name == "h" || name == "help") fuzz::Fail(context + " for a flag that it knows");
  } else if (startsWith(message, kNoValue)) {
    // Only the last argument can lack its value.
    const std::string name = message.substr(kNoValue.size());
    const std::string last = args.empty() ? std::string() : args.back();
    if (!defined(name) || (last != "-" + name && last != "--" + name)) fuzz::Fail(context + " out of place");
  } else {
    fuzz::Fail(context + " is none of the failure messages");
  }
}

// The usage text shows defaults quoted: the quoted form is one well-formed line however the text
// is made.
void checkQuoted(const std::string& text) {
  const std::string quoted = platform::QuoteText(text);
  const bool controlFree = std::none_of(quoted.begin(), quoted.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"' || !controlFree ||
      !fuzz::IsWellFormed(quoted)) {
    fuzz::Fail("quoted as " + quoted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const Program& program : kPrograms) {
    platform::FlagSet flags(program.invocationName);
    for (const FlagDefinition& flag : program.flags) flags.String(flag.name, flag.defaultValue, flag.usage);
    const platform::FlagParseResult result = flags.Parse(args);
    switch (result.outcome) {
      case platform::FlagParseResult::Outcome::Parsed:
      case platform::FlagParseResult::Outcome::HelpRequested:
        if (!result.message.empty()) fuzz::Fail("a message without a failure: " + platform::QuoteText(result.message));
        break;
      case platform::FlagParseResult::Outcome::Failed:
        checkFailure(program, args, result.message);
        break;
    }
  }
  for (const std::string& arg : args) checkQuoted(arg);
  return 0;
}
