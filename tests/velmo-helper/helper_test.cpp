#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

#include "support/process_harness.hpp"

namespace {

using test_support::ChildExit;
using test_support::ChildOptions;
using test_support::Finished;
using test_support::TempDir;
using Args = std::vector<std::string>;

// The failure and help tests compare this text in full, so a changed default or description in
// parseParam() must be repeated here. The flags stand sorted by name, not in the order f, a, m, t
// in which parseParam() registers them. The program name matches because Options() passes the same
// macro as argv[0].
const std::string kUsage = std::string("Usage of ") + VELMO_HELPER_BINARY + ":\n" +
                           "  -a string\n"
                           "    \t-a 10.0.0.1 (default \"IP地址\")\n"
                           "  -f string\n"
                           "    \t-f utun0 (default \"网卡名\")\n"
                           "  -m string\n"
                           "    \t-m 255.255.0 (default \"子网掩码\")\n"
                           "  -t string\n"
                           "    \t-t 1472 (default \"MTU\")\n";

// Runs the configurator against fake `ipconfig` and `ifconfig` scripts. Each fake records its
// arguments (NUL-terminated, so empty ones show) and its standard input under records/, complains
// on its standard error, prints records/NAME.out if present and ends as its script's tail says.
// The configurator's PATH holds only the fakes' directory, so no real system tool can run; the
// scripts set their own PATH for the utilities they use.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shell redirections create files but no directories, so records/ has to exist before a fake
    // runs.
    for (const char* directory : {"bin", "records", "work"}) {
      ASSERT_EQ(mkdir(Dir(directory).c_str(), 0755), 0);
    }
    // The fakes copy their standard input to a record. If the configurator let them inherit its
    // own, this text would show up there.
    input_ = temp_.Write("input", "input the tools must not see\n");
  }

  std::string Dir(const std::string& name) const { return temp_.Path() + "/" + name; }

  // Installs `name` into the directory `where` (relative to the temporary directory); it records
  // under `recordAs`.
  void InstallTool(const std::string& name, const std::string& tail = "exit 0",
                   const std::string& where = "bin", std::string recordAs = "", unsigned mode = 0755) {
    if (recordAs.empty()) {
      recordAs = name;
    }
    // The ": >" line empties the record first, so a run without arguments leaves an empty file,
    // and a second run does not add to the first. The tail comes last, so a fake that fails has
    // already recorded its call and printed its output. `recordAs` goes into the script unescaped
    // and must be a plain word.
    temp_.Write(where + "/" + name,
                "#!/bin/sh\n"
                "PATH=/usr/bin:/bin\n"
                "r=\"$TOOL_RECORDS/" + recordAs + "\"\n"
                ": > \"$r.args\"\n"
                "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$r.args\"; done\n"
                "cat > \"$r.stdin\"\n"
                "echo '" + recordAs + " complaint' >&2\n"
                "if [ -f \"$r.out\" ]; then cat \"$r.out\"; fi\n" +
                    tail + "\n",
                mode);
  }

  // `tool` is the name the fake records under, which may differ from its installed name. The
  // output stays in place for later runs until it is overwritten.
  void SetOutput(const std::string& tool, std::string_view output) {
    temp_.Write("records/" + tool + ".out", output);
  }

  // A file that cannot be opened gives nothing, while an empty one gives an empty string. The
  // tests rely on this to tell a tool that did not run from one that got no input.
  std::optional<std::string> Record(const std::string& file) const {
    std::ifstream in(Dir("records/" + file), std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The arguments a tool was started with after its own name, or nothing if it did not run.
  std::optional<Args> ToolArgs(const std::string& tool) const {
    auto text = Record(tool + ".args");
    if (!text) {
      return std::nullopt;
    }
    Args args;
    std::size_t start = 0;
    // Each NUL ends one argument: "set\0\0" gives "set" from the NUL at 3, then an empty string
    // from the NUL at 4, and the search from 5 finds no more.
    for (std::size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text->substr(start, end - start));
    }
    return args;
  }

  // Tests that need another PATH or a closed output change the returned options and call
  // RunToEnd() themselves.
  ChildOptions Options(const Args& args) const {
    ChildOptions options;
    options.argv.push_back(VELMO_HELPER_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The fakes read this variable, so it has to pass through the configurator into their
    // environment.
    options.setEnv["TOOL_RECORDS"] = Dir("records");
    options.setEnv["PATH"] = Dir("bin");
    options.workingDirectory = Dir("work");
    options.stdinPath = input_;
    return options;
  }

  Finished Run(const Args& args) const { return test_support::RunToEnd(Options(args)); }

  // Runs with the fakes' directory behind `earlierPath` (which ends with ":") and expects the fake
  // ipconfig to have run, never the one recorded as "rogue" that an earlier directory holds.
  void ExpectFakesFoundAfter(const std::string& earlierPath) {
    InstallTool("ipconfig");
    InstallTool("ifconfig");
    SetOutput("ipconfig", "found");
    auto options = Options({});
    options.setEnv["PATH"] = earlierPath + Dir("bin");

    auto run = test_support::RunToEnd(options);

    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, "found\n");
    EXPECT_EQ(ToolArgs("rogue"), std::nullopt);
  }

  TempDir temp_;
  std::string input_;
};

void PrintArgs(const Args& args, std::ostream* os) {
  for (const auto& arg : args) {
    *os << " [" << arg << "]";
  }
}

void ExpectExit(const ChildExit& exit, int status) {
  EXPECT_EQ(exit.status, status);
  EXPECT_EQ(exit.signal, std::nullopt);
}

// The defaults repeat those in parseParam(), so a case names fields only up to the last one that
// differs. {{"-f", ""}, ""} expects an empty interface name and the default for the other three.
struct ParsingCase {
  Args args;
  std::string iface = "网卡名";
  std::string addr = "IP地址";
  std::string netmask = "子网掩码";
  std::string mtu = "MTU";
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a case by its arguments,
// such as " [-f] [utun7]". It must stay in the namespace of the type.
void PrintTo(const ParsingCase& c, std::ostream* os) { PrintArgs(c.args, os); }

class ParsingTest : public HelperTest, public ::testing::WithParamInterface<ParsingCase> {};

TEST_P(ParsingTest, ToolsReceiveTheSettingsAsSingleArguments) {
  const auto& c = GetParam();
  InstallTool("ipconfig");
  InstallTool("ifconfig");

  auto run = Run(c.args);

  ExpectExit(run.exit, 0);
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ToolArgs("ipconfig"), (Args{"set", c.iface, "MANUAL", c.addr, c.netmask}));
  EXPECT_EQ(ToolArgs("ifconfig"), (Args{c.iface, "mtu", c.mtu}));
  EXPECT_FALSE(std::filesystem::exists(Dir("work/pwned")));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParsingTest,
    ::testing::Values(
        ParsingCase{{}},
        ParsingCase{{"-f", "utun7", "-a", "10.1.2.3", "-m", "255.255.255.0", "-t", "1472"},
                    "utun7", "10.1.2.3", "255.255.255.0", "1472"},
        ParsingCase{{"-t", "1472", "--m=255.0.0.0", "-a=10.1.2.3", "--f", "utun7"},
                    "utun7", "10.1.2.3", "255.0.0.0", "1472"},
        ParsingCase{{"-f="}, ""},
        ParsingCase{{"-f", ""}, ""},
        ParsingCase{{"-f=a=b"}, "a=b"},
        ParsingCase{{"-f", "-a", "10.0.0.9"}, "-a"},
        ParsingCase{{"-f", "--", "-a", "10.0.0.9"}, "--", "10.0.0.9"},
        ParsingCase{{"-a", "-10"}, "网卡名", "-10"},
        ParsingCase{{"-t", "1400", "-t", "1500"}, "网卡名", "IP地址", "子网掩码", "1500"},
        ParsingCase{{"-t", "1400"}, "网卡名", "IP地址", "子网掩码", "1400"},
        ParsingCase{{"--t", "1400"}, "网卡名", "IP地址", "子网掩码", "1400"},
        ParsingCase{{"-t=1400"}, "网卡名", "IP地址", "子网掩码", "1400"},
        ParsingCase{{"--t=1400"}, "网卡名", "IP地址", "子网掩码", "1400"},
        ParsingCase{{"utun3", "-f", "utun4"}},
        ParsingCase{{"-", "-f", "utun4"}},
        ParsingCase{{"--", "-f", "utun4"}},
        ParsingCase{{"-f", "utun4", "--", "-a", "10.0.0.2"}, "utun4"},
        ParsingCase{{"-f", "utun4", "10.0.0.2", "-a", "10.0.0.3"}, "utun4"},
        ParsingCase{{"-f", "utun 0", "-a", "10.0.0.1; touch pwned", "-m",
                     "$(touch pwned) `touch pwned` 'single' \"double\" \\ *", "-t",
                     "1472 | touch pwned &\ttab\nline"},
                    "utun 0", "10.0.0.1; touch pwned",
                    "$(touch pwned) `touch pwned` 'single' \"double\" \\ *",
                    "1472 | touch pwned &\ttab\nline"}));

// `message` leaves out the line feed and the usage text, which the test appends.
struct FailureCase {
  Args args;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { PrintArgs(c.args, os); }

class FailureTest : public HelperTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsTheMessageAndUsageWithStatusTwoAndRunsNothing) {
  InstallTool("ipconfig");
  InstallTool("ifconfig");

  auto run = Run(GetParam().args);

  ExpectExit(run.exit, 2);
  EXPECT_EQ(run.err, GetParam().message + "\n" + kUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ToolArgs("ipconfig"), std::nullopt);
  EXPECT_EQ(ToolArgs("ifconfig"), std::nullopt);
}

// Messages about a flag name show it with one dash, so "--iface=utun0" is reported as "-iface".
// Syntax messages repeat the argument as typed.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FailureTest,
    ::testing::Values(FailureCase{{"-F", "utun0"}, "flag provided but not defined: -F"},
                      FailureCase{{"-mtu", "1400"}, "flag provided but not defined: -mtu"},
                      FailureCase{{"--iface=utun0"}, "flag provided but not defined: -iface"},
                      FailureCase{{"-f", "utun0", "-x"}, "flag provided but not defined: -x"},
                      FailureCase{{"---f", "utun0"}, "bad flag syntax: ---f"},
                      FailureCase{{"-=utun0"}, "bad flag syntax: -=utun0"},
                      FailureCase{{"--=utun0"}, "bad flag syntax: --=utun0"},
                      FailureCase{{"-f"}, "flag needs an argument: -f"},
                      FailureCase{{"-a", "10.0.0.1", "--t"}, "flag needs an argument: -t"}));

class HelpTest : public HelperTest, public ::testing::WithParamInterface<Args> {};

TEST_P(HelpTest, WritesTheUsageWithStatusZeroAndRunsNothing) {
  InstallTool("ipconfig");
  InstallTool("ifconfig");

  auto run = Run(GetParam());

  ExpectExit(run.exit, 0);
  EXPECT_EQ(run.err, kUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ToolArgs("ipconfig"), std::nullopt);
  EXPECT_EQ(ToolArgs("ifconfig"), std::nullopt);
}

// A value attached to the help flag makes no difference, and a valid flag before it does not hide
// the request.
INSTANTIATE_TEST_SUITE_P(CommandLines, HelpTest,
                         ::testing::Values(Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"},
                                           Args{"-h=1"}, Args{"--help=x"},
                                           Args{"-f", "utun0", "-help"}));

TEST_F(HelperTest, PassesTheAddressToolOutputOnWithOneMoreLineFeed) {
  InstallTool("ipconfig");
  InstallTool("ifconfig");
  std::string large;
  for (int i = 0; large.size() < (1u << 20); ++i) {
    large += "line " + std::to_string(i) + std::string(1, '\0') + "\n";
  }
  const std::string outputs[] = {"", "done\n", "no line feed", large};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.substr(0, 20));
    SetOutput("ipconfig", output);
    SetOutput("ifconfig", "ifconfig output\n");

    auto run = Run({"-f", "utun0"});

    ExpectExit(run.exit, 0);
    EXPECT_TRUE(run.out == output + "\n") << run.out.size() << " bytes written";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Record("ipconfig.stdin"), "");
    EXPECT_EQ(Record("ifconfig.stdin"), "");
  }
}

TEST_F(HelperTest, FailingAddressToolPrintsNothingAndSkipsTheMtuTool) {
  for (const char* tail : {"exit 1", "exit 255", "kill -KILL $$"}) {
    SCOPED_TRACE(tail);
    InstallTool("ipconfig", tail);
    InstallTool("ifconfig");
    SetOutput("ipconfig", "written before the failure\n");

    auto run = Run({"-f", "utun0"});

    ExpectExit(run.exit, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ToolArgs("ipconfig").has_value());
    EXPECT_EQ(ToolArgs("ifconfig"), std::nullopt);
  }
}

TEST_F(HelperTest, MtuToolOutcomeChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> tail;  // nothing: the tool is not installed
  };
  const Case cases[] = {{"fails", "exit 1"}, {"killed", "kill -KILL $$"}, {"missing", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Dir("bin/ifconfig"));
    InstallTool("ipconfig");
    if (c.tail) {
      InstallTool("ifconfig", *c.tail);
    }
    SetOutput("ipconfig", "address set");
    SetOutput("ifconfig", "ifconfig output\n");

    auto run = Run({"-f", "utun0", "-t", "1400"});

    ExpectExit(run.exit, 0);
    EXPECT_EQ(run.out, "address set\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(HelperTest, BrokenPipeOnTheReportEndsTheProcessBeforeTheMtuTool) {
  InstallTool("ipconfig");
  InstallTool("ifconfig");
  SetOutput("ipconfig", "address set\n");
  auto options = Options({"-f", "utun0"});
  options.stdoutReaderGone = true;

  auto run = test_support::RunToEnd(options);

  // The signal arrives during the write of the address tool's output, which comes before the MTU
  // command in ConfigureInterface(). That is why one tool has a record and the other has none.
  EXPECT_EQ(run.exit.signal, SIGPIPE);
  EXPECT_TRUE(ToolArgs("ipconfig").has_value());
  EXPECT_EQ(ToolArgs("ifconfig"), std::nullopt);
}

TEST_F(HelperTest, PathSearchPassesOverDirectoriesAndNonExecutableFiles) {
  for (const char* directory : {"early", "plain"}) {
    ASSERT_EQ(mkdir(Dir(directory).c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir(Dir("early/ipconfig").c_str(), 0755), 0);
  InstallTool("ipconfig", "exit 0", "plain", "rogue", 0644);
  ExpectFakesFoundAfter(Dir("early") + ":" + Dir("plain") + ":");
}

// Run by root, as through sudo with the user's PATH, the configurator must not start an ipconfig
// that another user could have planted in a directory listed earlier.
TEST_F(HelperTest, RunAsRootPassesOverToolsOthersCouldHavePlanted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: only a process with root's rights restricts its PATH search";
  }
  for (const char* directory : {"shared", "foreign"}) {
    ASSERT_EQ(mkdir(Dir(directory).c_str(), 0755), 0);
    InstallTool("ipconfig", "exit 0", directory, "rogue");
  }
  ASSERT_EQ(chmod(Dir("shared").c_str(), 0777), 0);
  ASSERT_EQ(chown(Dir("foreign").c_str(), 54321, 54321), 0);
  ExpectFakesFoundAfter(Dir("shared") + ":" + Dir("foreign") + ":");
}

// The working directory holds tools of its own; only absolute PATH elements may choose the tool.
TEST_F(HelperTest, PathSearchUsesOnlyAbsoluteElements) {
  ASSERT_EQ(mkdir(Dir("work/tools").c_str(), 0755), 0);
  for (const char* where : {"work", "work/tools"}) {
    InstallTool("ipconfig", "exit 0", where, "rogue");
    InstallTool("ifconfig", "exit 0", where, "rogue-mtu");
  }
  InstallTool("ipconfig");
  InstallTool("ifconfig");
  SetOutput("ipconfig", "found");
  SetOutput("rogue", "rogue");
  struct Case {
    std::optional<std::string> path;  // nothing: PATH is unset
    bool found;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {".", false},
      {":", false},
      {"tools", false},
      {".:" + Dir("bin"), true},
      {"::tools:" + Dir("bin"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    auto options = Options({});
    if (c.path) {
      options.setEnv["PATH"] = *c.path;
    } else {
      options.setEnv.erase("PATH");
      options.unsetEnv.push_back("PATH");
    }

    auto run = test_support::RunToEnd(options);

    ExpectExit(run.exit, 0);
    EXPECT_EQ(run.out, c.found ? "found\n" : "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ToolArgs("rogue"), std::nullopt);
    EXPECT_EQ(ToolArgs("rogue-mtu"), std::nullopt);
  }
}

// Starts the configurator as a careless caller would: SIGCHLD, SIGPIPE and (as nohup leaves it)
// SIGHUP ignored, the first two and SIGUSR1 blocked, and descriptor kStrayDescriptor open without
// close-on-exec. Its standard output goes to records/helper.out, or to a pipe whose reader has
// gone.
class CarelessCallerTest : public HelperTest {
 protected:
  static constexpr int kStrayDescriptor = 37;

  std::optional<ChildExit> RunFromCarelessCaller(const ChildOptions& options,
                                                 bool stdoutReaderGone) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (!options.setEnv.contains(text.substr(0, text.find('=')))) {
        environment.push_back(text);
      }
    }
    for (const auto& [name, value] : options.setEnv) {
      environment.push_back(name + "=" + value);
    }
    auto argv = options.argv;
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);

    int outFd = -1;
    if (stdoutReaderGone) {
      int ends[2];
      if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return std::nullopt;
      }
      close(ends[0]);
      outFd = ends[1];
      fcntl(outFd, F_SETFD, FD_CLOEXEC);
    } else {
      outFd = CreateRecord("helper.out");
    }
    int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int errFd = CreateRecord("helper.err");
    int strayFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signalNumber : {SIGCHLD, SIGPIPE, SIGUSR1}) {
      sigaddset(&blocked, signalNumber);
    }

    pid_t pid = -1;
    if (outFd >= 0 && inFd >= 0 && errFd >= 0 && strayFd >= 0) {
      pid = fork();
    }
    if (pid == 0) {
      // Async-signal-safe calls only from here on; dup2 leaves the copies without close-on-exec.
      sigaction(SIGCHLD, &ignore, nullptr);
      sigaction(SIGPIPE, &ignore, nullptr);
      sigaction(SIGHUP, &ignore, nullptr);
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
      if (dup2(inFd, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
          dup2(errFd, STDERR_FILENO) < 0 || dup2(strayFd, kStrayDescriptor) < 0 ||
          chdir(options.workingDirectory.c_str()) != 0) {
        _exit(127);
      }
      execve(argv[0].c_str(), argvPointers.data(), environmentPointers.data());
      _exit(127);
    }
    for (int fd : {outFd, inFd, errFd, strayFd}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (pid < 0) {
      ADD_FAILURE() << "could not start the configurator";
      return std::nullopt;
    }
    return WaitExit(pid);
  }

 private:
  int CreateRecord(const std::string& name) const {
    return open(Dir("records/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
      result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
  }

  static std::optional<ChildExit> WaitExit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      // No notification comes for an exit; this is only a short pause between looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reaped != pid) {
      ADD_FAILURE() << "the configurator did not end within the deadline";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ChildExit exit;
    if (WIFEXITED(status)) {
      exit.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit.signal = WTERMSIG(status);
    }
    return exit;
  }
};

TEST_F(CarelessCallerTest, ToolStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  std::filesystem::copy_file(INHERITANCE_REPORT_BINARY, Dir("bin/ipconfig"));
  ASSERT_EQ(chmod(Dir("bin/ipconfig").c_str(), 0755), 0);
  InstallTool("ifconfig");

  auto exit = RunFromCarelessCaller(Options({"-f", "utun0"}), false);

  ASSERT_TRUE(exit.has_value());
  ExpectExit(*exit, 0);
  // Under the inherited ignored SIGCHLD the tool's exit must still be seen as a success.
  EXPECT_EQ(Record("helper.out"), "ignored:\nblocked:\ndescriptors: 0 1 2\n\n");
  EXPECT_EQ(Record("helper.err"), "");
  EXPECT_TRUE(ToolArgs("ifconfig").has_value());
}

TEST_F(CarelessCallerTest, BrokenPipeEndsTheProcessDespiteAnInheritedIgnoredSigpipe) {
  InstallTool("ipconfig");
  InstallTool("ifconfig");
  SetOutput("ipconfig", "address set\n");

  auto exit = RunFromCarelessCaller(Options({"-f", "utun0"}), true);

  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGPIPE);
  EXPECT_TRUE(ToolArgs("ipconfig").has_value());
  EXPECT_EQ(ToolArgs("ifconfig"), std::nullopt);
}

}  // namespace
