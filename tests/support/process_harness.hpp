#pragma once
// Starts a built program as a child process and watches its output streams, with deadlines.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::string> argv;                 // argv[0] is the program path
  std::map<std::string, std::string> setEnv;     // added to (or replacing in) this process's environment
  std::vector<std::string> unsetEnv;             // removed from the environment
  std::string workingDirectory;                  // empty: this process's
  std::optional<unsigned long> openFileLimit;    // RLIMIT_NOFILE (soft and hard) for the child
  std::optional<unsigned long> addressSpaceLimit;  // RLIMIT_AS (soft and hard) for the child, in bytes
  bool stdinFromDevNull = true;
  std::string stdinPath;                         // when set, standard input is read from this file
  bool stdoutReaderGone = false;                 // standard output is a pipe whose read end is closed
  bool stopSignalsIgnored = false;               // SIGINT and SIGTERM start ignored, as a shell's background job has SIGINT
};

// Exit of a child: `status` for a normal exit, `signal` when a signal ended it.
struct ChildExit {
  std::optional<int> status;
  std::optional<int> signal;
};

class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();  // SIGKILLs the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until the collected standard error (or output) contains `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline = 5s);
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline = 5s);
  // Waits until standard error holds at least `count` complete lines.
  bool WaitForStderrLines(std::size_t count, std::chrono::milliseconds deadline = 5s);

  std::string Stderr() const;
  std::string Stdout() const;
  std::vector<std::string> StderrLines() const;  // complete lines, without their line feeds

  void Signal(int signalNumber) const;
  std::optional<ChildExit> WaitExit(std::chrono::milliseconds deadline = 5s);
  // Waits until both output streams have reached their end (all writers have closed them).
  bool WaitStreamsClosed(std::chrono::milliseconds deadline = 5s);

  // Number of open descriptors of the running child (see process_census.hpp); -1 when unreadable.
  int OpenDescriptorCount() const;

 private:
  struct Stream {
    int fd = -1;
    std::string data;
    bool closed = false;
  };
  void ReadStreams();
  bool WaitFor(const Stream& stream, std::string_view text, std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  int wake_[2] = {-1, -1};  // written by the destructor to end the reader early
  std::thread reader_;
};

// Runs a program to its end (bounded by `deadline`, then SIGKILL) and returns its exit and output.
struct Finished {
  ChildExit exit;
  std::string out;
  std::string err;
};
Finished RunToEnd(ChildOptions options, std::chrono::milliseconds deadline = 10s);

// A fresh, empty directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes `content` to Path()/name (mode 0644 unless given) and returns the full path.
  std::string Write(const std::string& name, std::string_view content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace test_support
