#pragma once
// Command-line flags shared by both programs: text flags only, parsed left to right.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FlagParseResult {
  enum class Outcome { Parsed, HelpRequested, Failed };
  Outcome outcome = Outcome::Parsed;
  // For Failed: the one message line without its line feed, e.g. "flag needs an argument: -f".
  std::string message;
};

class FlagSet {
 public:
  // `invocationName` is argv[0] as given; it heads the usage text.
  explicit FlagSet(std::string invocationName);

  // Defines a text flag and returns the storage that Parse updates; the reference stays valid for
  // the life of the set.
  const std::string& String(const std::string& name, std::string defaultValue, std::string usage);

  // Parses the arguments that follow the program name. Stops quietly at the first non-flag and
  // after "--". A value replaces the previous one, so a flag given twice keeps the later value.
  FlagParseResult Parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and two lines per flag in byte order of the names, always with the defaults.
  std::string Usage() const;

  // Parses argv[1..]; on a help request writes the usage text to standard error and exits 0; on a
  // failure writes the message line, then the usage text, and exits 2.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Flag {
    std::string value;
    std::string defaultValue;
    std::string usage;
  };
  std::string invocationName_;
  std::map<std::string, Flag> flags_;
};

// Go-style %q: the text in double quotes, printable characters (non-ASCII ones included) as they
// are, quotes, backslashes and control bytes escaped, invalid UTF-8 bytes as \xNN.
std::string QuoteText(std::string_view text);

}  // namespace platform
