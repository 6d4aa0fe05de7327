#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/process_harness.hpp"

namespace {

using platform::FindInPath;
using platform::PathTrust;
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

// Entries named "tool" that an ordinary search takes, and that a search with root's rights must
// pass over whenever someone untrusted could have put them there. "@" stands for the temporary
// directory with its links resolved, as a restricted search returns its paths resolved.
class RestrictedFindInPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::canonical(temp_.Path()).string();
    const std::pair<const char*, mode_t> directories[] = {
        {"trusted", 0755},  {"groupWritable", 0775}, {"otherWritable", 0757},
        {"groupFile", 0755}, {"otherFile", 0755},    {"linkOut", 0755},
        {"linkIn", 0775},    {"linkGood", 0755},     {"foreignDirectory", 0755},
        {"foreignFile", 0755}};
    for (const auto& [name, mode] : directories) {
      ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0);
      ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
    for (const char* directory : {"trusted", "groupWritable", "otherWritable", "foreignDirectory",
                                  "foreignFile"}) {
      temp_.Write(std::string(directory) + "/tool", "#!/bin/sh\n", 0755);
    }
    temp_.Write("groupFile/tool", "#!/bin/sh\n", 0775);
    temp_.Write("otherFile/tool", "#!/bin/sh\n", 0757);
    ASSERT_EQ(symlink("../groupWritable/tool", Path("linkOut/tool").c_str()), 0);
    ASSERT_EQ(symlink("../trusted/tool", Path("linkIn/tool").c_str()), 0);
    ASSERT_EQ(symlink("../trusted/tool", Path("linkGood/tool").c_str()), 0);
    ASSERT_EQ(symlink("trusted", Path("linkedDirectory").c_str()), 0);

    // Root can hand the foreign entries to another user; anyone else owns them already, and then
    // only the owner rule for files not root's is shown, not which of the two owners it checks.
    me_ = geteuid();
    foreign_ = me_;
    if (me_ == 0) {
      foreign_ = 54321;
      ASSERT_EQ(chown(Path("foreignDirectory").c_str(), foreign_, foreign_), 0);
      ASSERT_EQ(chown(Path("foreignFile/tool").c_str(), foreign_, foreign_), 0);
    }
  }

  std::string Path(const std::string& name) const { return base_ + "/" + name; }

  std::string Expand(const std::string& pattern) const {
    std::string result;
    for (char c : pattern) {
      result += c == '@' ? base_ : std::string(1, c);
    }
    return result;
  }

  TempDir temp_;
  std::string base_;
  uid_t me_ = 0;
  uid_t foreign_ = 0;
};

TEST_F(RestrictedFindInPathTest, PassesOverWhatOthersCouldHaveWritten) {
  struct Case {
    std::string path;
    std::optional<std::string> ordinary;
    std::optional<std::string> restricted;
  };
  const Case cases[] = {
      {"@/trusted", "@/trusted/tool", "@/trusted/tool"},
      {"@/groupWritable:@/trusted", "@/groupWritable/tool", "@/trusted/tool"},
      {"@/otherWritable", "@/otherWritable/tool", std::nullopt},
      {"@/groupFile:@/otherFile:@/trusted", "@/groupFile/tool", "@/trusted/tool"},
      {"@/otherFile", "@/otherFile/tool", std::nullopt},
      // The link sits in a safe directory but leads into an unsafe one, or the other way round.
      {"@/linkOut", "@/linkOut/tool", std::nullopt},
      {"@/linkIn", "@/linkIn/tool", std::nullopt},
      {"@/linkGood", "@/linkGood/tool", "@/trusted/tool"},
      {"@/linkedDirectory", "@/linkedDirectory/tool", "@/trusted/tool"},
  };
  const PathTrust ordinary;
  const PathTrust restricted{true, me_};
  for (const auto& c : cases) {
    std::string path = Expand(c.path);
    SCOPED_TRACE(path);
    EXPECT_EQ(FindInPath("tool", path.c_str(), ordinary),
              c.ordinary ? std::optional(Expand(*c.ordinary)) : std::nullopt);
    EXPECT_EQ(FindInPath("tool", path.c_str(), restricted),
              c.restricted ? std::optional(Expand(*c.restricted)) : std::nullopt);
  }
}

TEST_F(RestrictedFindInPathTest, TakesOnlyRootsOrTheTrustedUsersFiles) {
  struct Case {
    const char* path;
    PathTrust trust;
    bool found;
  };
  const Case cases[] = {
      {"@/foreignDirectory", {true, std::nullopt}, false},
      {"@/foreignDirectory", {true, foreign_}, true},
      {"@/foreignFile", {true, std::nullopt}, false},
      {"@/foreignFile", {true, foreign_}, true},
      {"@/foreignFile", {false, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    std::string path = Expand(c.path);
    SCOPED_TRACE(path + (c.trust.trustedUser ? " trusting the owner" : " trusting root only"));
    EXPECT_EQ(FindInPath("tool", path.c_str(), c.trust).has_value(), c.found);
  }
}

}  // namespace
