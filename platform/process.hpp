#pragma once
// Running an outside tool directly (never through a shell) and collecting its standard output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Searches `name` (which holds no "/") in the directories of `pathVariable`, split at ":", in order.
// Only absolute directories are searched: an empty or relative element is passed over, so the
// working directory never chooses the tool. The first entry that exists, is not a directory once
// links are followed, and has an execute bit for owner, group or other, wins. A null or empty
// `pathVariable` searches nothing.
std::optional<std::string> FindInPath(std::string_view name, const char* pathVariable);

struct ToolRun {
  bool succeeded = false;  // found, started, exited normally with status 0, output read whole
  std::string output;      // the tool's whole standard output
};

// Finds argv[0] in the PATH of this process and starts it with `argv`, this process's environment
// and working directory, standard input from /dev/null and standard error discarded; waits for it.
ToolRun RunTool(const std::vector<std::string>& argv);

}  // namespace platform
