/*
 * Exercises a command-line flag parser on small example flag sets. Defining a flag returns a
 * reference to its value, Parse updates that value and returns an outcome with a message, and
 * Usage lists the flags with their defaults. ParseOrExit turns the outcome into a return, exit 0
 * for help or exit 2 for a failure, so its exits are run in death tests that compare standard
 * error in full.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace platform {
namespace {

using Outcome = FlagParseResult::Outcome;

// The four settings of the interface configurator, defined in its order.
struct HelperFlags {
  // The set must stay the first member: members are initialized in declaration order, and the
  // references below are bound to what its String calls return.
  FlagSet set{"bin/velmo-helper"};
  const std::string& iface = set.String("f", "网卡名", "-f utun0");
  const std::string& addr = set.String("a", "IP地址", "-a 10.0.0.1");
  const std::string& netmask = set.String("m", "子网掩码", "-m 255.255.0");
  const std::string& mtu = set.String("t", "MTU", "-t 1472");

  std::array<std::string, 4> values() const { return {iface, addr, netmask, mtu}; }
};

const std::array<std::string, 4> kDefaults = {"网卡名", "IP地址", "子网掩码", "MTU"};

// The index follows the order of values(), so defaultsWith(3, "2") changes t alone. It must be
// below 4, since operator[] does not check it.
std::array<std::string, 4> defaultsWith(std::size_t index, std::string value) {
  auto values = kDefaults;
  values[index] = std::move(value);
  return values;
}

struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;                 // for Failed
  std::array<std::string, 4> values;   // f, a, m, t after a successful parse
};

TEST(FlagSetTest, ParsesArgumentsLeftToRight) {
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, Outcome::Parsed, "", kDefaults},
      {"empty value after =", {"-f="}, Outcome::Parsed, "", defaultsWith(0, "")},
      {"value after first =", {"-a=b=c"}, Outcome::Parsed, "", defaultsWith(1, "b=c")},
      {"next argument taken whatever it is", {"-f", "-a", "10.0.0.1"}, Outcome::Parsed, "", defaultsWith(0, "-a")},
      {"double hyphen taken as a value, parsing goes on",
       {"-f", "--", "-a", "x"},
       Outcome::Parsed,
       "",
       {"--", "x", "子网掩码", "MTU"}},
      {"empty next argument taken as a value", {"-f", ""}, Outcome::Parsed, "", defaultsWith(0, "")},
      {"later value wins", {"-t", "1", "-t=2"}, Outcome::Parsed, "", defaultsWith(3, "2")},
      {"one hyphen with =", {"-t=1472"}, Outcome::Parsed, "", defaultsWith(3, "1472")},
      {"two hyphens with =", {"--t=1472"}, Outcome::Parsed, "", defaultsWith(3, "1472")},
      {"one hyphen, next argument", {"-t", "1472"}, Outcome::Parsed, "", defaultsWith(3, "1472")},
      {"two hyphens, next argument", {"--t", "1472"}, Outcome::Parsed, "", defaultsWith(3, "1472")},
      {"value kept whole", {"-f", "a b \"c\" $d;"}, Outcome::Parsed, "", defaultsWith(0, "a b \"c\" $d;")},
      {"non-flag ends parsing", {"utun0", "-f", "x", "-z"}, Outcome::Parsed, "", kDefaults},
      {"empty argument ends parsing", {"", "-f", "x"}, Outcome::Parsed, "", kDefaults},
      {"lone hyphen ends parsing", {"-", "-f", "x"}, Outcome::Parsed, "", kDefaults},
      {"double hyphen ends parsing", {"--", "-f", "x"}, Outcome::Parsed, "", kDefaults},
      {"stop keeps earlier values", {"-m", "255.0.0.0", "x", "-z"}, Outcome::Parsed, "", defaultsWith(2, "255.0.0.0")},
      {"-h", {"-h"}, Outcome::HelpRequested, "", {}},
      {"--h", {"--h"}, Outcome::HelpRequested, "", {}},
      {"-help", {"-help"}, Outcome::HelpRequested, "", {}},
      {"--help", {"--help"}, Outcome::HelpRequested, "", {}},
      {"-h with value", {"-h=x"}, Outcome::HelpRequested, "", {}},
      {"--help with value", {"--help=1"}, Outcome::HelpRequested, "", {}},
      {"help after flags", {"-f", "x", "-help", "-z"}, Outcome::HelpRequested, "", {}},
      {"capital letter undefined", {"-F", "x"}, Outcome::Failed, "flag provided but not defined: -F", {}},
      {"capital help undefined", {"-H"}, Outcome::Failed, "flag provided but not defined: -H", {}},
      {"name alone in message", {"--mtu=1500"}, Outcome::Failed, "flag provided but not defined: -mtu", {}},
      {"undefined before missing value", {"-z"}, Outcome::Failed, "flag provided but not defined: -z", {}},
      {"three hyphens", {"---f", "x"}, Outcome::Failed, "bad flag syntax: ---f", {}},
      {"one hyphen then =", {"-=x"}, Outcome::Failed, "bad flag syntax: -=x", {}},
      {"two hyphens then =", {"--=x"}, Outcome::Failed, "bad flag syntax: --=x", {}},
      {"missing value", {"-f"}, Outcome::Failed, "flag needs an argument: -f", {}},
      {"missing value after others", {"-a", "1", "--m"}, Outcome::Failed, "flag needs an argument: -m", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Parse changes the stored values, so each case starts from a fresh set.
    HelperFlags flags;
    const FlagParseResult result = flags.set.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    // After help or a failure the values are not compared, and those cases leave them empty.
    if (c.outcome == Outcome::Parsed) {
      EXPECT_EQ(flags.values(), c.values);
    }
  }
}

TEST(FlagSetTest, HelperUsageListsFlagsInNameOrderWithDefaults) {
  HelperFlags flags;
  ASSERT_EQ(flags.set.Parse({"-a", "10.0.0.1", "-f", "utun0"}).outcome, Outcome::Parsed);
  EXPECT_EQ(flags.set.Usage(),
            "Usage of bin/velmo-helper:\n"
            "  -a string\n"
            "    \t-a 10.0.0.1 (default \"IP地址\")\n"
            "  -f string\n"
            "    \t-f utun0 (default \"网卡名\")\n"
            "  -m string\n"
            "    \t-m 255.255.0 (default \"子网掩码\")\n"
            "  -t string\n"
            "    \t-t 1472 (default \"MTU\")\n");
}

TEST(FlagSetTest, ClientUsageAndEmptyDefault) {
  FlagSet set("./farlo");
  set.String("config", "./config/farlo.json", "config file");
  EXPECT_EQ(set.Usage(), "Usage of ./farlo:\n  -config string\n    \tconfig file (default \"./config/farlo.json\")\n");

  // Names sort by byte value, so Z (0x5a) comes before c (0x63), and an empty default drops the
  // whole default note.
  set.String("Zone", "", "no default");
  EXPECT_EQ(set.Usage(),
            "Usage of ./farlo:\n"
            "  -Zone string\n"
            "    \tno default\n"
            "  -config string\n"
            "    \tconfig file (default \"./config/farlo.json\")\n");
}

TEST(QuoteTextTest, QuotesPrintableTextAndEscapesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"./config/farlo.json", R"("./config/farlo.json")"},
      {"网卡名 IP地址", R"("网卡名 IP地址")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc2\x85", R"("\u0085")"},
      {"x\xffy", R"("x\xffy")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(QuoteText(text), quoted) << quoted;
  }
}

// Matches `text` exactly as the whole of a death test's standard error.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (const char c : text) {
    // Escapes regular expression metacharacters, so that the parentheses and dots in the usage
    // text match themselves; (default becomes \(default.
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern + "$";
}

struct ParseOrExitTest : testing::Test {
  static constexpr const char* kUsage =
      "Usage of farlo:\n  -config string\n    \tconfig file (default \"./config/farlo.json\")\n";

  FlagSet set{"farlo"};
  const std::string& config = set.String("config", "./config/farlo.json", "config file");

  // Takes the strings by value, since argv needs writable characters that live until ParseOrExit
  // returns. The first string stands for the program name, and no null pointer follows the last,
  // so argc alone gives the length.
  void parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    set.ParseOrExit(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(ParseOrExitTest, ReturnsAfterSuccess) {
  // Runs in the test process itself, so an exit here would end the whole test program.
  parse({"farlo", "-config", "other.json", "rest"});
  EXPECT_EQ(config, "other.json");
}

TEST_F(ParseOrExitTest, HelpWritesUsageAndExitsZero) {
  EXPECT_EXIT(parse({"farlo", "--help"}), testing::ExitedWithCode(0), exactly(kUsage));
}

TEST_F(ParseOrExitTest, FailureWritesMessageThenUsageAndExitsTwo) {
  EXPECT_EXIT(parse({"farlo", "-config"}), testing::ExitedWithCode(2),
              exactly(std::string("flag needs an argument: -config\n") + kUsage));
  // Names are not matched by prefix, so -c does not stand for -config.
  EXPECT_EXIT(parse({"farlo", "-c=x"}), testing::ExitedWithCode(2),
              exactly(std::string("flag provided but not defined: -c\n") + kUsage));
}

}  // namespace
}  // namespace platform
