#include "platform/fatal_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/source_location.hpp"
#include <string>
#include <vector>

namespace platform {
namespace {

// The innermost frame comes first, and the record takes its caller from it, here
// farlo/config.cpp:120.
const std::vector<Frame> kStack = {
    {"farlo::CheckError", "farlo/config.cpp", 120},
    {"farlo::ParseClientConfig", "farlo/config.cpp", 97},
    {"main", "farlo/main.cpp", 31},
};

TEST(FatalRecordTest, WritesTheMembersInOrderOnOneLine) {
  EXPECT_EQ(FatalRecord("open ./config/farlo.json: no such file or directory", 1608729530.1234567, kStack),
            R"({"level":"fatal","ts":1608729530.1234567,"caller":"farlo/config.cpp:120","msg":"error",)"
            R"("error":"open ./config/farlo.json: no such file or directory",)"
            R"("stacktrace":"farlo::CheckError\n\tfarlo/config.cpp:120\nfarlo::ParseClientConfig\n\t)"
            R"(farlo/config.cpp:97\nmain\n\tfarlo/main.cpp:31"})"
            "\n");
}

TEST(FatalRecordTest, CallerKeepsOnlyTheLastDirectory) {
  // A caller keeps the last two path parts, so src/a/farlo/config.cpp gives farlo/config.cpp. With
  // one slash or none, as in /config.cpp, the path stays whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"farlo/config.cpp", "farlo/config.cpp"},
      {"src/a/farlo/config.cpp", "farlo/config.cpp"},
      {"/abs/farlo/config.cpp", "farlo/config.cpp"},
      {"config.cpp", "config.cpp"},
      {"/config.cpp", "/config.cpp"},
  };
  for (const auto& [file, caller] : cases) {
    const std::string record = FatalRecord("e", 1, {{"f", file, 7}, {"g", "x/y.cpp", 8}});
    EXPECT_NE(record.find(R"("caller":")" + caller + R"(:7",)"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("stacktrace":"f\n\t)" + file + R"(:7\ng\n\tx/y.cpp:8")"), std::string::npos) << record;
  }
}

TEST(FatalRecordTest, WithoutFramesLeavesOutCallerAndStacktrace) {
  EXPECT_EQ(FatalRecord("e", 2.5, {}), "{\"level\":\"fatal\",\"ts\":2.5,\"msg\":\"error\",\"error\":\"e\"}\n");
}

TEST(FatalRecordTest, ReadsBackAsJson) {
  const std::string errorText = "bad \"name\"\\ \x01\t\n\xff end 网卡";
  const std::string record = FatalRecord(errorText, 1608729530.5, kStack);
  ASSERT_EQ(record.back(), '\n');
  EXPECT_EQ(record.find('\n'), record.size() - 1);

  // ordered_json keeps members in the order they were written; the plain json type would sort the
  // keys and hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(record);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "error", "stacktrace"}));
  EXPECT_EQ(json["level"], "fatal");
  EXPECT_EQ(json["ts"].get<double>(), 1608729530.5);
  EXPECT_EQ(json["caller"], "farlo/config.cpp:120");
  EXPECT_EQ(json["msg"], "error");
  // The byte ff cannot occur in UTF-8, so it comes back as U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(json["error"], "bad \"name\"\\ \x01\t\n\xef\xbf\xbd end 网卡");
  EXPECT_EQ(json["stacktrace"],
            "farlo::CheckError\n\tfarlo/config.cpp:120\nfarlo::ParseClientConfig\n\tfarlo/config.cpp:97\n"
            "main\n\tfarlo/main.cpp:31");
}

TEST(EscapeJsonTextTest, EscapesControlsQuotesAndStrayBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text / <tag> & 'q'", "plain text / <tag> & 'q'"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"(\u0000\u0001\u0008\u000b\u000c\u001f)"},
      {"\x7f", "\x7f"},
      {"网卡名 \xc2\x85 \xf0\x9f\x98\x80 \xef\xbf\xbd", "网卡名 \xc2\x85 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"a\xff" "b", R"(a\ufffdb)"},
      {"\x80", R"(\ufffd)"},
      {"\xe4\xb8", R"(\ufffd\ufffd)"},
      {"\xe4\xb8" "A", R"(\ufffd\ufffdA)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xf8\x88\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(EscapeJsonText(text), escaped) << escaped;
  }
}

TEST(FormatSecondsTest, ShortestFixedForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1608729530.1234567, "1608729530.1234567"},
      {1608729530.0, "1608729530"},
      {1608729530.5, "1608729530.5"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {2.5e-5, "0.000025"},
      {1767225600.999999, "1767225600.999999"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(FormatSeconds(seconds), text);
  }
}

TEST(FrameAtTest, NamesTheFileRelativeToTheSourceTree) {
  const platform::SourceLocation here = platform::SourceLocation::current();
  const Frame frame = FrameAt("platform::test", here);
  EXPECT_EQ(frame.function, "platform::test");
  EXPECT_EQ(frame.file, "tests/platform/fatal_record_test.cpp");
  EXPECT_EQ(frame.line, here.line());
}

TEST(FatalTest, WritesOneRecordAndExitsOne) {
  const std::vector<Frame> stack = {{"farlo::CheckError", "farlo/config.cpp", 120}, {"main", "farlo/main.cpp", 31}};
  // The call runs in a child process whose standard error must match the pattern. The doubled
  // backslash before n matches the two characters of the JSON escape, while the line feed at the
  // end is a real one.
  EXPECT_EXIT(Fatal("open x: no such file or directory", stack), testing::ExitedWithCode(1),
              R"(^\{"level":"fatal","ts":[0-9]+(\.[0-9]+)?,"caller":"farlo/config\.cpp:120","msg":"error",)"
              R"("error":"open x: no such file or directory",)"
              R"("stacktrace":"farlo::CheckError\\n\\tfarlo/config\.cpp:120\\nmain\\n\\tfarlo/main\.cpp:31"\})"
              "\n$");
}

}  // namespace
}  // namespace platform
