/*
 * Checks which file platform::FindInPath picks for a name and a PATH string. SetUp() builds the
 * candidate entries in a temporary tree, and Expand() turns the short patterns of the case table
 * into real paths. The second test covers inputs that must find nothing although a matching entry
 * exists or could be formed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/process_harness.hpp"

namespace {

using platform::FindInPath;
using test_support::TempDir;

// One directory per kind of entry named "tool", so a PATH built from their names shows which kinds
// the search passes over.
class FindInPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"directory", "plain", "linkToDirectory", "dangling", "owner",
                                  "group", "other", "linkToFile", "second"}) {
      ASSERT_EQ(mkdir((temp_.Path() + "/" + directory).c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((temp_.Path() + "/directory/tool").c_str(), 0755), 0);
    temp_.Write("plain/tool", "#!/bin/sh\n", 0644);
    // A relative link target is resolved from the directory that holds the link, so this one
    // reaches the sibling "directory". The next link names a sibling that is not created.
    ASSERT_EQ(symlink("../directory", (temp_.Path() + "/linkToDirectory/tool").c_str()), 0);
    ASSERT_EQ(symlink("../missing", (temp_.Path() + "/dangling/tool").c_str()), 0);
    temp_.Write("owner/tool", "#!/bin/sh\n", 0744);
    // Mode 0650 has an execute bit for the group alone, and 0645 below for others alone. The table
    // expects both to be found, so a single execute bit of either class is enough.
    temp_.Write("group/tool", "#!/bin/sh\n", 0650);
    temp_.Write("other/tool", "#!/bin/sh\n", 0645);
    ASSERT_EQ(symlink("../owner/tool", (temp_.Path() + "/linkToFile/tool").c_str()), 0);
    temp_.Write("second/tool", "#!/bin/sh\n", 0755);
  }

  // "@" stands for the temporary directory, "%" for the same directory written relative to the
  // working directory.
  std::string Expand(const std::string& pattern) const {
    // The relative form names a directory that does exist, so a miss for "%/owner" comes from the
    // element being relative and not from a wrong path.
    std::string relative =
        std::filesystem::relative(temp_.Path(), std::filesystem::current_path()).string();
    std::string result;
    for (char c : pattern) {
      if (c == '@') {
        result += temp_.Path();
      } else if (c == '%') {
        result += relative;
      } else {
        result += c;
      }
    }
    return result;
  }

  TempDir temp_;
};

TEST_F(FindInPathTest, TakesTheFirstExecutableNonDirectoryInAbsoluteElements) {
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  // Empty elements count for nothing: "::@/second::" still finds the tool in second. A trailing
  // slash is not doubled, so "@/owner/" gives "@/owner/tool".
  const Case cases[] = {
      {"@/directory:@/plain:@/linkToDirectory:@/dangling:@/owner", "@/owner/tool"},
      {"@/directory:@/plain:@/linkToDirectory:@/dangling", std::nullopt},
      {"@/group", "@/group/tool"},
      {"@/other", "@/other/tool"},
      {"@/linkToFile", "@/linkToFile/tool"},
      {"@/owner:@/second", "@/owner/tool"},
      {"@/second:@/owner", "@/second/tool"},
      {"@/owner/", "@/owner/tool"},
      {"::@/second::", "@/second/tool"},
      {"%/owner", std::nullopt},
      {"%/owner:@/second", "@/second/tool"},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string path = Expand(c.path);
    SCOPED_TRACE(path);
    std::optional<std::string> expected;
    if (c.found) {
      expected = Expand(*c.found);
    }
    EXPECT_EQ(FindInPath("tool", path.c_str()), expected);
  }
}

TEST_F(FindInPathTest, SearchesNothingWithoutPathOrForANameWithASlash) {
  EXPECT_EQ(FindInPath("tool", nullptr), std::nullopt);
  std::string path = temp_.Path();
  // owner/tool exists below this directory, so the empty result is due to the slash in the name.
  EXPECT_EQ(FindInPath("owner/tool", path.c_str()), std::nullopt);
  EXPECT_EQ(FindInPath("", (path + "/owner").c_str()), std::nullopt);
}

}  // namespace
