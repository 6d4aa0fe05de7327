#include "farlo/core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/stderr_capture.hpp"

namespace farlo {
namespace {

using namespace std::string_literals;

// Writes out all the fields, so a failed case shows where two configurations differ. Quotes make
// empty strings visible: a bare tcp endpoint reads {type 'tcp' local '' 0 endpoint '' 0 paths []}.
std::string describe(const ClientConfig& config) {
  std::ostringstream out;
  out << "{clientId " << config.ClientID << ", endpoints [";
  for (const Endpoint& e : config.Endpoints) {
    out << "{type '" << e.Type << "' local '" << e.LocalIP << "' " << e.LocalPort << " endpoint '" << e.EndpointIP
        << "' " << e.EndpointPort << " paths [";
    for (const Node& n : e.Path) {
      out << "{in '" << n.InIp << "' " << n.InPort << " out '" << n.OutIp << "'}";
    }
    out << "]}";
  }
  out << "]}";
  return out.str();
}

// One document and the configuration it must give; name appears just in the failure message. An
// expected value of {} is the zero configuration: clientId 0 and no endpoints.
struct DecodeCase {
  std::string name;
  std::string document;
  ClientConfig expected;
};

// Endpoint fields in order: type, localIp, localPort, endpointIp, endpointPort, paths.
const std::vector<DecodeCase> kDecodeCases = {
    {"empty document", "", {}},
    {"only blanks", " \n\t", {}},
    {"not JSON", "clientId: 5", {}},
    {"unterminated object", R"({"clientId": 5)", {}},
    {"byte-order mark", "\xEF\xBB\xBF{\"clientId\": 5}", {}},
    {"text after the object", R"({"clientId": 5} x)", {}},
    {"second value after the object", R"({"clientId": 5}{})", {}},
    {"blanks after the object", "{\"clientId\": 5}\n\t \n", {5, {}}},
    {"invalid UTF-8 in a string", "{\"clientId\": 5, \"x\": \"\xFF\"}", {}},
    {"NUL byte after the object", "{\"clientId\": 5}\0"s, {}},
    {"NUL byte and text after the object", "{\"clientId\": 5}\0garbage"s, {}},
    {"NUL byte inside a string", "{\"clientId\": 5, \"x\": \"a\0b\"}"s, {}},
    {"NUL byte between members", "{\"clientId\": 5,\0 \"x\": 1}"s, {}},
    {"numbers beyond double range in unknown members are skipped",
     R"({"x": 1e400, "clientId": 5, "y": [-1E+400, {"z": 1e999999999999999999999}], "w": )" + std::string(400, '9') +
         R"(, "v": 1e-400})",
     {5, {}}},
    {"numbers beyond double range are the wrong kind for every field",
     R"({"clientId": 6, "clientId": 1e400, "clientId": )" + std::string(400, '9') +
         R"(, "endpoints": [{"localPort": 8, "localPort": )" + std::string(400, '9') +
         R"(, "endpointPort": 9, "endpointPort": -1e400, "type": "udp",
         "paths": [{"inPort": 3, "inPort": 1e400, "inIp": "1.1.1.1"}]}, 1e400]})",
     {6, {{"udp", "", 8, "", 9, {{"1.1.1.1", 3, ""}}}, {}}}},
    {"number text inside strings is kept",
     R"({"endpoints": [{"type": "1e400", "localIp": "a\"1e400", "endpointIp": ")" + std::string(30, '9') + R"("}]})",
     {0, {{"1e400", "a\"1e400", 0, std::string(30, '9'), 0, {}}}}},
    {"number beyond double range after the object", R"({"clientId": 5} 1e400)", {}},
    {"number beyond double range followed by text", R"({"clientId": 5, "x": 1e400x})", {}},
    {"number beyond double range at the top level", "1e400", {}},
    {"top-level array", R"([{"clientId": 5}])", {}},
    {"top-level number", "5", {}},
    {"top-level string", R"("clientId")", {}},
    {"keys in any ASCII case",
     R"({"CLIENTID": 5, "Endpoints": [{"TYPE": "tcp", "localip": "1.2.3.4", "LocalPort": 1,
         "ENDPOINTIP": "5.6.7.8", "endpointport": 2,
         "Paths": [{"INIP": "9.9.9.9", "inport": 3, "OutIP": "8.8.8.8"}]}]})",
     {5, {{"tcp", "1.2.3.4", 1, "5.6.7.8", 2, {{"9.9.9.9", 3, "8.8.8.8"}}}}}},
    {"names that are not the keys", R"({"client_id": 1, "clientIdx": 2, "clientI": 3, "clientId ": 4})", {}},
    {"later duplicate wins over exact name", R"({"clientId": 1, "CLIENTID": 2})", {2, {}}},
    {"later exact name wins", R"({"CLIENTID": 2, "clientId": 1})", {1, {}}},
    {"later duplicate string wins",
     R"({"endpoints": [{"type": "tcp", "Type": "udp", "localIp": "::1", "LOCALIP": "127.0.0.1"}]})",
     {0, {{"udp", "127.0.0.1", 0, "", 0, {}}}}},
    {"wrong kinds for a number keep the earlier value",
     R"({"clientId": 7, "clientId": "8", "clientId": true, "clientId": {"a": 9}, "clientId": [9]})", {7, {}}},
    {"wrong kinds for a string keep the earlier value",
     R"({"endpoints": [{"type": "tcp", "type": 5, "type": false, "type": ["udp"], "type": {"t": "udp"},
         "paths": [{"inIp": "1.1.1.1", "inIp": 1, "outIp": [], "outIp": "2.2.2.2", "outIp": 2}]}]})",
     {0, {{"tcp", "", 0, "", 0, {{"1.1.1.1", 0, "2.2.2.2"}}}}}},
    {"wrong kinds leave missing fields zero",
     R"({"clientId": "5", "endpoints": [{"localPort": "80", "endpointIp": 1234, "endpointPort": true,
         "paths": [{"inPort": "9"}]}]})",
     {0, {{"", "", 0, "", 0, {{"", 0, ""}}}}}},
    {"fraction or exponent is not an integer",
     R"({"clientId": 5, "clientId": 1.0, "clientId": 1e2, "endpoints": [{"localPort": 8, "localPort": 8.5,
         "endpointPort": 9, "endpointPort": 9E0, "paths": [{"inPort": 3, "inPort": 1E1, "inPort": 4.0}]}]})",
     {5, {{"", "", 8, "", 9, {{"", 3, ""}}}}}},
    {"clientId range", R"({"clientId": 4294967295})", {4294967295u, {}}},
    {"clientId too large or negative",
     R"({"clientId": 6, "clientId": 4294967296, "clientId": -1, "clientId": -0,
         "clientId": 18446744073709551616})",
     {6, {}}},
    {"inPort range", R"({"endpoints": [{"paths": [{"inPort": 65535}, {"inPort": 0}]}]})",
     {0, {{"", "", 0, "", 0, {{"", 65535, ""}, {"", 0, ""}}}}}},
    {"inPort too large or negative",
     R"({"endpoints": [{"paths": [{"inPort": 7, "inPort": 65536, "inPort": -1, "inPort": 4294967296}]}]})",
     {0, {{"", "", 0, "", 0, {{"", 7, ""}}}}}},
    {"ports take every 64-bit value",
     R"({"endpoints": [{"localPort": 9223372036854775807, "endpointPort": -9223372036854775808},
                       {"localPort": -1, "endpointPort": 70000}]})",
     {0, {{"", "", INT64_MAX, "", INT64_MIN, {}}, {"", "", -1, "", 70000, {}}}}},
    {"ports beyond 64 bits keep the earlier value",
     R"({"endpoints": [{"localPort": 1, "localPort": 9223372036854775808, "localPort": 18446744073709551616,
                        "endpointPort": 2, "endpointPort": -9223372036854775809}]})",
     {0, {{"", "", 1, "", 2, {}}}}},
    {"null empties the lists",
     R"({"endpoints": [{"type": "tcp"}], "endpoints": null, "clientId": 3})", {3, {}}},
    {"null empties the paths",
     R"({"endpoints": [{"paths": [{"inPort": 1}], "paths": null, "type": "udp"}]})",
     {0, {{"udp", "", 0, "", 0, {}}}}},
    {"null is ignored for scalars",
     R"({"clientId": 3, "clientId": null, "endpoints": [{"type": "tcp", "type": null, "localPort": 4,
         "localPort": null, "paths": [{"inIp": "1.1.1.1", "inIp": null, "inPort": 5, "inPort": null}]}]})",
     {3, {{"tcp", "", 4, "", 0, {{"1.1.1.1", 5, ""}}}}}},
    {"lists given another kind keep the earlier list",
     R"({"endpoints": [{"type": "tcp", "paths": [{"inPort": 1}], "paths": {"inPort": 2}, "paths": 3}],
         "endpoints": {"type": "udp"}, "endpoints": "x", "endpoints": 1, "endpoints": false})",
     {0, {{"tcp", "", 0, "", 0, {{"", 1, ""}}}}}},
    {"elements that are not objects count as zero elements",
     R"({"endpoints": [1, "tcp", [{"type": "tcp"}], null, true, {"type": "udp"}, 2.5]})",
     {0, {{}, {}, {}, {}, {}, {"udp", "", 0, "", 0, {}}, {}}}},
    {"path elements that are not objects count as zero nodes",
     R"({"endpoints": [{"paths": [null, 3, [{"inPort": 9}], {"inPort": 1}, "x", false]}]})",
     {0, {{"", "", 0, "", 0, {{}, {}, {}, {"", 1, ""}, {}, {}}}}}},
    {"a later list replaces the earlier one",
     R"({"endpoints": [{"type": "tcp", "localPort": 1}, {"type": "udp"}], "endpoints": [{"localPort": 5}],
         "endpoints": [{"paths": [{"inIp": "1.1.1.1", "inPort": 2}], "paths": [{"outIp": "2.2.2.2"}]}]})",
     {0, {{"", "", 0, "", 0, {{"", 0, "2.2.2.2"}}}}}},
    {"empty lists", R"({"clientId": 1, "endpoints": [{"paths": []}]})", {1, {{}}}},
    {"unknown members are skipped with everything inside them",
     R"({"comment": {"clientId": 9, "endpoints": [{"type": "tcp"}]}, "clientId": 3,
         "extra": [[{"clientId": 4}], {"endpoints": null}],
         "endpoints": [{"x": {"paths": [1, {"inPort": 8}]}, "type": "udp",
                        "paths": [{"note": [{"inPort": 9}], "inPort": 2, "more": {"outIp": "1.1.1.1"}}]}]})",
     {3, {{"udp", "", 0, "", 0, {{"", 2, ""}}}}}},
    {"keys of another level are unknown",
     R"({"type": "tcp", "inPort": 5, "paths": [{}],
         "endpoints": [{"clientId": 5, "inIp": "1.1.1.1", "endpoints": [{}],
                        "paths": [{"type": "tcp", "localPort": 5, "paths": [{}]}]}]})",
     {0, {{"", "", 0, "", 0, {{}}}}}},
    {"escapes in strings are decoded", R"({"endpoints": [{"type": "t\u0063p", "localIp": "1.2.\u0033.4"}]})",
     {0, {{"tcp", "1.2.3.4", 0, "", 0, {}}}}},
    {"complete configuration",
     R"({
  "clientId": 1042,
  "endpoints": [
    {
      "type": "tcp",
      "localIp": "127.0.0.1",
      "localPort": 8443,
      "endpointIp": "10.0.0.1",
      "endpointPort": 443,
      "paths": [
        {"inIp": "192.168.1.2", "inPort": 700, "outIp": "172.16.0.9"},
        {"inIp": "192.168.2.2", "inPort": 701, "outIp": "172.16.0.10"}
      ]
    },
    {
      "type": "udp",
      "localIp": "::1",
      "localPort": 5353,
      "endpointIp": "10.0.0.53",
      "endpointPort": 53
    }
  ]
}
)",
     {1042,
      {{"tcp",
        "127.0.0.1",
        8443,
        "10.0.0.1",
        443,
        {{"192.168.1.2", 700, "172.16.0.9"}, {"192.168.2.2", 701, "172.16.0.10"}}},
       {"udp", "::1", 5353, "10.0.0.53", 53, {}}}}},
};

// The table separates two kinds of bad input. A document that isn't one valid JSON object gives
// the empty configuration, even if a good clientId came first. Inside a valid object, a value of
// the wrong kind or range is skipped and the earlier one stays: clientId 6 followed by 4294967296,
// one more than 32 bits hold, remains 6. List elements are different: one that isn't an object
// still takes its place as a zero element, so seven elements give seven endpoints.
TEST(DecodeClientConfigTest, DecodesByTheRules) {
  for (const DecodeCase& c : kDecodeCases) {
    const ClientConfig decoded = DecodeClientConfig(c.document);
    // EXPECT rather than ASSERT, so one failing case doesn't hide those after it.
    EXPECT_TRUE(decoded == c.expected) << c.name << "\n  decoded  " << describe(decoded) << "\n  expected "
                                       << describe(c.expected);
  }
}

// A directory of its own under the test temporary directory, removed with everything in it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "farlo-config-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern must be writable and
    // holds the real name afterwards. If it fails, the assertion leaves SetUp before dir_ is set,
    // and the test body doesn't run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all reports a failed removal instead of throwing, so leftovers
    // don't fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the contents are in
    // the file before the caller gets the path.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, ParsesTheFile) {
  const std::string path = Write("farlo.json", R"({"clientId": 9, "endpoints": [{"type": "udp", "localPort": 53}]})");
  EXPECT_TRUE(ParseClientConfig(path) == (ClientConfig{9, {{"udp", "", 53, "", 0, {}}}}));
}

TEST_F(ConfigFileTest, ReadsAFileOfTheLargestSize) {
  std::string document = R"({"clientId": 9})";
  document.resize(ConfigFileLimit, ' ');
  EXPECT_TRUE(ParseClientConfig(Write("farlo.json", document)) == (ClientConfig{9, {}}));
}

// Bad contents are no reason to exit, unlike a file that can't be read. The clientId 9 ahead of
// the missing brace is dropped too.
TEST_F(ConfigFileTest, FileThatIsNotJSONGivesTheEmptyConfiguration) {
  EXPECT_TRUE(ParseClientConfig(Write("farlo.json", "{\"clientId\": 9,")) == ClientConfig{});
  EXPECT_TRUE(ParseClientConfig(Write("empty.json", "")) == ClientConfig{});
}

// The fatal record: one line of JSON with its members in order, naming ParseClientConfig as the
// reporting frame and `callerLine` of this file as the frame that called it.
MATCHER_P2(IsFatalRecord, errorText, callerLine, "is the fatal record") {
  const std::string& text = arg;
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
    *result_listener << "is not exactly one line";
    return false;
  }
  const auto record = nlohmann::ordered_json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    *result_listener << "is not a JSON object";
    return false;
  }
  std::vector<std::string> members;
  for (const auto& item : record.items()) {
    members.push_back(item.key());
  }
  const std::vector<std::string> expectedMembers = {"level", "ts", "caller", "msg", "error", "stacktrace"};
  if (members != expectedMembers) {
    *result_listener << "has other members or another order";
    return false;
  }
  if (record["level"] != "fatal" || record["msg"] != "error" || !record["ts"].is_number() ||
      !record["caller"].is_string() || !record["stacktrace"].is_string()) {
    *result_listener << "has a wrong level, msg, ts, caller or stacktrace kind";
    return false;
  }
  if (record["error"] != errorText) {
    *result_listener << "has error " << record["error"].dump();
    return false;
  }
  const std::string caller = record["caller"];
  const std::string stack = record["stacktrace"];
  std::smatch m;
  const std::regex stackShape(R"(^([^\s(]*ParseClientConfig)\n\tfarlo/(core/config\.cpp:\d+)\n[^\n]+\n\t(.*):(\d+)$)");
  if (!std::regex_match(stack, m, stackShape)) {
    *result_listener << "has stacktrace " << record["stacktrace"].dump();
    return false;
  }
  if (m[2] != caller) {
    *result_listener << "has caller " << caller << " but the first frame at " << m[2];
    return false;
  }
  if (m[3] != "tests/farlo/config_test.cpp" || std::stoul(m[4]) != callerLine) {
    *result_listener << "names the calling frame " << m[3] << ":" << m[4];
    return false;
  }
  return true;
}

using ConfigFileDeathTest = ConfigFileTest;

// The fixture has a second name because GoogleTest runs suites ending in DeathTest before the
// others, when fewer threads are likely to exist as the child is started.
TEST_F(ConfigFileDeathTest, MissingFileEndsWithTheFatalRecord) {
  const std::string path = (dir_ / "missing.json").string();
  // The same location goes to ParseClientConfig and into the expected record, so the test holds no
  // line number that would go stale when the file is edited.
  const auto here = platform::SourceLocation::current();
  // The call runs in a child process, so its exit with status 1 doesn't end the test program; the
  // matcher gets what the child wrote to stderr.
  EXPECT_EXIT(ParseClientConfig(path, here), ::testing::ExitedWithCode(1),
              IsFatalRecord("open " + path + ": no such file or directory", here.line()));
}

// Opening a directory for reading succeeds on POSIX systems and the read then fails, which is why
// the message starts with "read" and not "open".
TEST_F(ConfigFileDeathTest, DirectoryEndsWithTheFatalRecord) {
  const std::string path = dir_.string();
  const auto here = platform::SourceLocation::current();
  EXPECT_EXIT(ParseClientConfig(path, here), ::testing::ExitedWithCode(1),
              IsFatalRecord("read " + path + ": is a directory", here.line()));
}

// Reading stops one byte past the limit, whether the input ends later or never.
TEST_F(ConfigFileDeathTest, InputBeyondTheLimitEndsWithTheFatalRecord) {
  std::string document = R"({"clientId": 9})";
  document.resize(ConfigFileLimit + 1, ' ');
  for (const std::string& path : {Write("farlo.json", document), std::string("/dev/zero")}) {
    const auto here = platform::SourceLocation::current();
    EXPECT_EXIT(ParseClientConfig(path, here), ::testing::ExitedWithCode(1),
                IsFatalRecord("read " + path + ": file too large", here.line()));
  }
}

TEST(CheckErrorTest, ReturnsWithoutAnErrorAndWritesNothing) {
  test_support::StderrCapture capture;
  CheckError(std::nullopt);
  EXPECT_EQ(capture.Take(), std::vector<std::string>{});
}

// The record holds the error's text whole and names the line that called CheckError.
MATCHER_P2(IsRecordOf, errorText, caller, "is the fatal record of the error, reported at the caller") {
  const auto record = nlohmann::json::parse(arg, nullptr, false);
  if (!record.is_object() || record.value("error", "") != errorText) {
    *result_listener << "has another error";
    return false;
  }
  if (record.value("caller", "") != caller) {
    *result_listener << "names the caller " << record.value("caller", "");
    return false;
  }
  return true;
}

TEST(CheckErrorDeathTest, AnErrorEndsTheProcessWithItsRecord) {
  const std::string text = "read \"a\\b\": input/output error\n";
  const std::string caller = "farlo/config_test.cpp:" + std::to_string(__LINE__ + 1);
  EXPECT_EXIT(CheckError(Error{text}), ::testing::ExitedWithCode(1), IsRecordOf(text, caller));
}

}  // namespace
}  // namespace farlo
