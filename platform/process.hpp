#pragma once
// Running an outside tool directly (never through a shell) and collecting its standard output.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whose files a PATH search may take. An ordinary process takes what its user could run from a
// shell. A process with rights its caller lacks (root, or set-id) must not take a file that some
// other user could have put there, or that user would run it with those rights.
struct PathTrust {
  bool restricted = false;
  // Besides root, the one owner whose files a restricted search takes: the effective user of a
  // set-uid process. Never the real user of a set-gid one, who is the caller being guarded against.
  std::optional<uid_t> trustedUser;
};

// The trust this process's rights call for: restricted when the effective user is root or the real
// and effective user or group differ.
PathTrust ThisProcessPathTrust();

// Searches `name` (which holds no "/") in the directories of `pathVariable`, split at ":", in order.
// Only absolute directories are searched: an empty or relative element is passed over, so the
// working directory never chooses the tool. The first entry that exists, is not a directory once
// links are followed, and has an execute bit for owner, group or other, wins. A null or empty
// `pathVariable` searches nothing.
//
// A restricted search takes an entry only if the listed directory, the file the entry leads to
// and that file's directory (links resolved) are all owned by root or the trusted user and none of
// them is writable by group or others; others are passed over as if absent. It returns the
// resolved path, so the file started is the one checked.
std::optional<std::string> FindInPath(std::string_view name, const char* pathVariable,
                                      const PathTrust& trust = {});

// Puts SIGCHLD and SIGPIPE back to their default actions and unblocks them, whatever the caller
// left: an ignored SIGCHLD has the system reap a tool before RunTool can wait for it, and an
// ignored or blocked SIGPIPE turns a write to a pipe whose reader has gone into a mere failure.
// Called once at start, before any other thread exists.
void DefaultChildAndPipeSignals();

struct ToolRun {
  bool succeeded = false;  // found, started, exited normally with status 0, output read whole
  std::string output;      // the tool's whole standard output
};

// Finds argv[0] in the PATH of this process, with the trust its rights call for, and starts it with
// `argv`, this process's environment and working directory, standard input from /dev/null and
// standard error discarded; waits for it. The tool starts with no signal blocked, every signal at
// its default action, and no descriptor of this process beyond the three standard ones.
ToolRun RunTool(const std::vector<std::string>& argv);

}  // namespace platform
