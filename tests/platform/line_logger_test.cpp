/*
 * Checks how log lines are built, escaped and written to standard error. FormatLogLine and
 * LineSafe return text and are tested by table; Log writes, so its tests use a fixture that
 * redirects standard error to a temporary file. In such a test captured() puts standard error back
 * before it reads the file, so logging must be finished by then.
 */
#include "platform/line_logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace platform {
namespace {

// std::tm counts years from 1900 and months from 0, so November 2020 is stored as tm_year 120 and
// tm_mon 10.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(FormatLogLineTest, PrefixesZeroPaddedTimeAndEndsInOneLineFeed) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  // A line feed is added unless the message already ends in one, and extra ones are not trimmed.
  const std::vector<Case> cases = {
      {localTime(2020, 11, 5, 14, 3, 9), "Starting...", "2020/11/05 14:03:09 Starting...\n"},
      {localTime(2021, 1, 2, 3, 4, 5), "x", "2021/01/02 03:04:05 x\n"},
      {localTime(999, 12, 31, 23, 59, 59), "x", "0999/12/31 23:59:59 x\n"},
      {localTime(2020, 1, 1, 0, 0, 0), "x", "2020/01/01 00:00:00 x\n"},
      {localTime(2020, 11, 5, 14, 3, 9), "", "2020/11/05 14:03:09 \n"},
      {localTime(2020, 11, 5, 14, 3, 9), "ends\n", "2020/11/05 14:03:09 ends\n"},
      {localTime(2020, 11, 5, 14, 3, 9), "\n", "2020/11/05 14:03:09 \n"},
      {localTime(2020, 11, 5, 14, 3, 9), "two\n\n", "2020/11/05 14:03:09 two\n\n"},
      {localTime(2020, 11, 5, 14, 3, 9), "a\nb", "2020/11/05 14:03:09 a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
  }
}

TEST(LineSafeTest, EscapesWhatCouldBreakOrForgeALineAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string safe;
  };
  // A backslash is doubled so that a backslash and n in the text stay distinct from an escaped
  // line feed.
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
      {"fe80::1%lo \"x\" \xC3\xA9", "fe80::1%lo \"x\" \xC3\xA9"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("n\0ul\x01\x1F\x7F", 7), "n\\x00ul\\x01\\x1f\\x7f"},
      {"a\\nb", "a\\\\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineSafe(c.text), c.safe) << c.text;
  }
}

// Points standard error at a temporary file for the life of the fixture.
class CapturedStderr : public testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Standard error must be duplicated before dup2 replaces it, or there would be nothing to
    // restore.
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_GE(dup2(fileno(file_), STDERR_FILENO), 0);
  }

  void TearDown() override {
    restore();
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }

  // Restores standard error and returns everything written to it meanwhile.
  std::string captured() {
    restore();
    std::string text;
    // The redirected descriptor shares its file position with file_, so after the writes it stands
    // at the end; without the rewind nothing would be read.
    std::rewind(file_);
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
      text.append(chunk, count);
    }
    return text;
  }

 private:
  void restore() {
    // Called by captured() and again by TearDown; -1 marks that nothing is left to restore.
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

std::string timePrefix(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  return FormatLogLine(local, "");
}

TEST_F(CapturedStderr, LogWritesTheLineWithTheCurrentLocalTime) {
  const std::time_t before = std::time(nullptr);
  Log("Starting...");
  const std::time_t after = std::time(nullptr);
  const std::string text = captured();

  std::set<std::string> acceptable;
  // The clock may tick during Log, so each second from before to after is accepted.
  for (std::time_t at = before; at <= after; ++at) {
    std::string prefix = timePrefix(at);
    // Drops the line feed that FormatLogLine adds after an empty message.
    prefix.pop_back();
    acceptable.insert(prefix + "Starting...\n");
  }
  EXPECT_TRUE(acceptable.count(text) == 1) << text;
}

TEST_F(CapturedStderr, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  const std::string filler(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; filler can be a reference because the threads are
    // joined before it goes away.
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLinesEach; ++i) {
        Log(std::to_string(t) + "-" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string text = captured();

  std::istringstream lines(text);
  std::set<std::string> seen;
  std::string line;
  const std::size_t prefixLength = std::string("2020/11/05 14:03:09 ").size();
  while (std::getline(lines, line)) {
    ASSERT_GT(line.size(), prefixLength);
    const std::string message = line.substr(prefixLength);
    const std::size_t blank = message.find(' ');
    ASSERT_NE(blank, std::string::npos) << message;
    EXPECT_EQ(message.substr(blank + 1), filler);
    // The label, such as 2-17, must be new; with the count of 800 below, this shows that no line
    // was lost or repeated.
    EXPECT_TRUE(seen.insert(message.substr(0, blank)).second) << message.substr(0, blank);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  // getline also accepts a last line without its line feed, so that is checked here.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace platform
