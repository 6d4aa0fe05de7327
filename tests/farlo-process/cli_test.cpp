// The command line, the fatal record of an unreadable configuration file and the log line stamp.

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::ChildOptions;
using test_support::Finished;
using test_support::RunToEnd;
using test_support::TempDir;
using test_support::Transport;

// Runs the built binary as a child process and compares its exit status, standard output and exact
// standard error text with what each command line should give. Runs that end by themselves go
// through RunToEnd, and AfterStartingLine strips the first log line so that the remainder can be
// compared whole. Runs that should stay up go through Start, are recognised by their messages and
// are ended by StopWith. The case structs hold the arguments that follow the program name, and
// Usage builds the help text that both the help and the parse failure tests expect.
std::string Usage(const std::string& invokedAs) {
  return "Usage of " + invokedAs + ":\n  -config string\n    \tconfig file (default \"./config/farlo.json\")\n";
}

// Everything after the first line, which must be the "Starting..." log line.
::testing::AssertionResult AfterStartingLine(const std::string& err, std::string& rest) {
  // A missing newline counts as a failure too, so a first line that was cut short is not accepted.
  // On failure rest is left untouched, which is why callers assert on the result before reading
  // it.
  const auto end = err.find('\n');
  if (end == std::string::npos || LogMessage(err.substr(0, end)) != "Starting...") {
    return ::testing::AssertionFailure() << "no \"Starting...\" line first in:\n" << err;
  }
  rest = err.substr(end + 1);
  return ::testing::AssertionSuccess();
}

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  bool invokedRelatively;  // as ./farlo from the binary's directory
};

class HelpRequest : public ::testing::TestWithParam<HelpCase> {};

// The usage text is expected to repeat argv[0] exactly as it was given, so the expectation is
// built from options.argv[0] and not from the full path of the binary.
TEST_P(HelpRequest, PrintsUsageOnStderrAndExitsZero) {
  const HelpCase& param = GetParam();
  ChildOptions options;
  const std::filesystem::path binary(FARLO_BINARY);
  options.argv = {param.invokedRelatively ? "./" + binary.filename().string() : binary.string()};
  if (param.invokedRelatively) options.workingDirectory = binary.parent_path().string();
  options.argv.insert(options.argv.end(), param.args.begin(), param.args.end());

  const Finished finished = RunToEnd(options);

  EXPECT_EQ(finished.exit.status, 0);
  EXPECT_EQ(finished.out, "");
  std::string rest;
  ASSERT_TRUE(AfterStartingLine(finished.err, rest));
  EXPECT_EQ(rest, Usage(options.argv[0]));
}

// BeforeAMissingConfig ends with status 0, so the request for help wins before missing.json is
// opened; opening it would end with status 1, as in UnreadableConfig.
INSTANTIATE_TEST_SUITE_P(
    Cli, HelpRequest,
    ::testing::Values(HelpCase{"ShortName", {"-h"}, false}, HelpCase{"LongNameTwoHyphens", {"--help"}, false},
                      HelpCase{"WithValue", {"-help=x"}, false},
                      HelpCase{"BeforeAMissingConfig", {"-config", "missing.json", "-h"}, false},
                      HelpCase{"InvokedRelatively", {"-h"}, true}),
    ByName());

struct ParseFailureCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class ParseFailure : public ::testing::TestWithParam<ParseFailureCase> {};

// Status 2 sets a bad command line apart from a configuration file that cannot be read, which
// gives 1. The whole remainder is compared, so nothing may stand between the reason and the usage
// text.
TEST_P(ParseFailure, PrintsTheReasonThenUsageAndExitsTwo) {
  ChildOptions options;
  options.argv = {FARLO_BINARY};
  options.argv.insert(options.argv.end(), GetParam().args.begin(), GetParam().args.end());

  const Finished finished = RunToEnd(options);

  EXPECT_EQ(finished.exit.status, 2);
  EXPECT_EQ(finished.out, "");
  std::string rest;
  ASSERT_TRUE(AfterStartingLine(finished.err, rest));
  EXPECT_EQ(rest, std::string(GetParam().message) + "\n" + Usage(FARLO_BINARY));
}

// An unknown flag is reported with one hyphen and without its value, so --x=1 becomes -x, while a
// syntax error quotes the argument as typed.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseFailure,
    ::testing::Values(ParseFailureCase{"UnknownFlag", {"-x"}, "flag provided but not defined: -x"},
                      ParseFailureCase{"UnknownFlagWithValue", {"--x=1"}, "flag provided but not defined: -x"},
                      ParseFailureCase{"ThreeHyphens", {"---x"}, "bad flag syntax: ---x"},
                      ParseFailureCase{"EmptyName", {"-=x"}, "bad flag syntax: -=x"},
                      ParseFailureCase{"MissingValue", {"-config"}, "flag needs an argument: -config"},
                      ParseFailureCase{"UnknownAfterConfig", {"-config", "a.json", "-verbose"},
                                       "flag provided but not defined: -verbose"}),
    ByName());

struct FlagFormCase {
  const char* name;
  // "CONFIG" stands for the configuration file's path.
  std::vector<std::string> args;
};

// FarloTest is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FlagForm : public FarloTest, public ::testing::WithParamInterface<FlagFormCase> {};

TEST_P(FlagForm, LoadsTheNamedConfigFile) {
  ChildOptions options;
  options.workingDirectory = dir_.Path();  // holds no config/farlo.json: the default would fail
  options.argv = {FARLO_BINARY};
  for (std::string arg : GetParam().args) {
    // The search is case-sensitive and replaces only the placeholder: in --config=CONFIG it
    // matches at position 9 and keeps "--config=" in front of the path.
    if (const auto at = arg.find("CONFIG"); at != std::string::npos) arg.replace(at, 6, ConfigPath());
    options.argv.push_back(arg);
  }
  const std::uint16_t port = test_support::FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, 9)};

  ASSERT_TRUE(Start(config, options));
  // Message 0 is "Starting...", so message 1 belongs to the only endpoint. The port in it shows
  // that the configuration written for this test was the one loaded.
  EXPECT_EQ(Messages()[1], "Endpoint: 127.0.0.1:9 Listen Address: 127.0.0.1:" + std::to_string(port) +
                               " to 127.0.0.1:9");
  EXPECT_TRUE(StopWith(SIGTERM));
}

// The arguments that must be ignored would each break the run if they counted: missing.json cannot
// be opened, and a parsed -x would end the process with status 2.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlagForm,
    ::testing::Values(FlagFormCase{"ValueAsNextArgument", {"-config", "CONFIG"}},
                      FlagFormCase{"TwoHyphensAndEquals", {"--config=CONFIG"}},
                      FlagFormCase{"LaterValueWins", {"-config=missing.json", "-config", "CONFIG"}},
                      FlagFormCase{"StopsAtFirstNonFlag", {"-config", "CONFIG", "stray", "-x"}},
                      FlagFormCase{"StopsAfterDoubleHyphen", {"-config", "CONFIG", "--", "-x"}},
                      FlagFormCase{"StopsAtLoneHyphen", {"-config", "CONFIG", "-", "-x"}}),
    ByName());

class CommandLine : public FarloTest {};

// The argument after -config is taken as its value even with a leading hyphen. Parsed as a flag,
// -x.json would end the process before it listens.
TEST_F(CommandLine, TakesAValueThatLooksLikeAFlag) {
  const std::uint16_t port = test_support::FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, 9)};
  dir_.Write("-x.json", config.Json());
  ChildOptions options;
  options.workingDirectory = dir_.Path();
  options.argv = {FARLO_BINARY, "-config", "-x.json"};

  ASSERT_TRUE(Start(config, options));
  EXPECT_TRUE(StopWith(SIGTERM));
}

TEST_F(CommandLine, DefaultConfigIsRelativeToTheWorkingDirectory) {
  const std::uint16_t port = test_support::FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, 9)};
  // The directory must exist before the file can be written into it. No -config is passed, so only
  // the child's working directory leads to this file.
  std::filesystem::create_directory(dir_.Path() + "/config");
  dir_.Write("config/farlo.json", config.Json());
  ChildOptions options;
  options.workingDirectory = dir_.Path();
  options.argv = {FARLO_BINARY};

  ASSERT_TRUE(Start(config, options));
  EXPECT_EQ(Messages()[1], "Endpoint: 127.0.0.1:9 Listen Address: 127.0.0.1:" + std::to_string(port) +
                               " to 127.0.0.1:9");
  EXPECT_TRUE(StopWith(SIGTERM));
}

// The shortest decimal in fixed notation that reads back as the same double.
std::string ShortestFixed(double value) {
  // Enough for seconds since the epoch, which take ten digits, a point and a short fraction. A
  // value such as 1e100 needs over a hundred characters in fixed notation and would not fit.
  char text[64];
  // to_chars adds no terminating zero, so result.ptr is what marks the end of the text.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

// The path and the error text are made by a function because the temporary directory exists only
// once the test runs.
struct UnreadableCase {
  const char* name;
  // Given the temporary directory: the -config value (empty: no flag) and the error text.
  std::function<std::pair<std::string, std::string>(const TempDir&)> setUp;
};

class UnreadableConfig : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableConfig, WritesOneFatalRecordAndExitsOne) {
  TempDir dir;
  const auto [path, error] = GetParam().setUp(dir);
  ChildOptions options;
  options.workingDirectory = dir.Path();
  options.argv = {FARLO_BINARY};
  if (!path.empty()) options.argv.insert(options.argv.end(), {"-config", path});
  // Read from the clock the stamp comes from: time() reads a copy that the kernel updates once a
  // tick, so for a few milliseconds after each second begins it still gives the second before.
  const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const double before = now();

  const Finished finished = RunToEnd(options);

  EXPECT_EQ(finished.exit.status, 1);
  EXPECT_EQ(finished.out, "");
  std::string record;
  ASSERT_TRUE(AfterStartingLine(finished.err, record));
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(record.back(), '\n');
  record.pop_back();
  // The final newline was removed just above, so any newline still found here means a second line.
  ASSERT_EQ(record.find('\n'), std::string::npos) << "more than one line after \"Starting...\":\n" << finished.err;

  // Member order, the absence of blanks and the number's form are only visible in the raw text.
  static const std::regex layout(
      R"re(^\{"level":"fatal","ts":([0-9]+(\.[0-9]*[1-9])?),"caller":"([^"\\]*)","msg":"error",)re"
      R"re("error":"((?:[^"\\]|\\.)*)","stacktrace":"((?:[^"\\]|\\.)*)"\}$)re");
  // The match refers into record, so record must not change from here on. Group 1 is the time
  // stamp and group 3 the caller.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(record, match, layout)) << record;
  const nlohmann::json parsed = nlohmann::json::parse(record);
  // Parsing undoes the JSON escapes, so the expected text is written with plain quotes and
  // backslashes.
  EXPECT_EQ(parsed["error"], error);
  const double ts = parsed["ts"].get<double>();
  EXPECT_GE(ts, before - 1);
  EXPECT_LE(ts, now() + 1);
  // Catches digits that add nothing: 1700000000.5000000001 reads back as 1700000000.5, whose
  // shortest form differs from the text in the record.
  EXPECT_EQ(match[1].str(), ShortestFixed(ts));
  // The caller must be one directory, one file name and a line number, so a bare file name or a
  // longer path fails.
  EXPECT_TRUE(std::regex_match(match[3].str(), std::regex(R"(^[^/]+/[^/:]+:[0-9]+$)"))) << match[3];
  EXPECT_FALSE(parsed["stacktrace"].get<std::string>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, UnreadableConfig,
    ::testing::Values(
        UnreadableCase{"DefaultPathMissing",
                       [](const TempDir&) {
                         // The empty path leaves out -config, and the message must keep the
                         // leading "./" of the default.
                         return std::pair<std::string, std::string>{
                             "", "open ./config/farlo.json: no such file or directory"};
                       }},
        UnreadableCase{"NamedFileMissing",
                       [](const TempDir& dir) {
                         const std::string path = dir.Path() + "/missing.json";
                         return std::pair{path, "open " + path + ": no such file or directory"};
                       }},
        UnreadableCase{"Directory",
                       [](const TempDir& dir) {
                         // A directory can be opened for reading, so the error comes from the read
                         // and its text starts with "read" instead of "open".
                         return std::pair{dir.Path(), "read " + dir.Path() + ": is a directory"};
                       }},
        UnreadableCase{"NameWithQuoteAndBackslash",
                       [](const TempDir& dir) {
                         const std::string path = dir.Path() + "/a\"b\\c.json";
                         return std::pair{path, "open " + path + ": no such file or directory"};
                       }}),
    ByName());

TEST_F(CommandLine, StampsEveryLineWithTheLocalTime) {
  // A zone far from UTC and from the machine's own, half-hour offset included.
  ChildOptions options = DefaultOptions();
  // POSIX zone strings count westward, so the minus sign puts local time 5 hours 30 minutes ahead
  // of UTC.
  options.setEnv["TZ"] = "FAR-05:30";
  constexpr std::time_t kOffset = 5 * 3600 + 30 * 60;
  const std::uint16_t port = test_support::FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, 9)};
  const std::time_t before = std::time(nullptr);

  ASSERT_TRUE(Start(config, options));
  ASSERT_TRUE(StopWith(SIGTERM));
  const std::time_t after = std::time(nullptr);

  const std::string err = Farlo().Stderr();
  EXPECT_EQ(err.back(), '\n');
  for (const std::string& line : Farlo().StderrLines()) {
    std::tm fields{};
    ASSERT_TRUE(strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &fields)) << line;
    // timegm reads the local fields as if they were UTC, which is 19800 seconds too far ahead. A
    // line showing 05:30:10 gives 19810 on the first day of the epoch, and taking off the offset
    // leaves the true 10.
    const std::time_t shown = timegm(&fields) - kOffset;
    EXPECT_GE(shown, before) << line;
    EXPECT_LE(shown, after + 1) << line;
  }
}

}  // namespace
}  // namespace farlo_process
