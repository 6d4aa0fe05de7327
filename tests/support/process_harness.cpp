/*
 * Runs a program in a child process with its output on pipes, gathers that output on a background
 * thread, and lets a test wait, up to a deadline, for text, lines, stream closure or the exit.
 * Whatever needs memory is prepared before fork, so the child only sets signals, descriptors,
 * directory and limits before execve. The reader thread appends to two buffers under one mutex and
 * notifies the condition variable on which the waiting calls sleep. Exits are reaped elsewhere, by
 * WaitExit or the destructor, so the end of the program and the end of its output are separate
 * events; RunToEnd waits for both in that order. A separate helper owns a temporary directory and
 * writes files into it.
 */
#include "support/process_harness.hpp"

#include "support/process_census.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {
namespace {

// Both ends close on exec, so children started later (by this or another Child) never hold a
// copy that would keep a stream open.
bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) {
    return false;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// The reset to -1 makes a repeated close harmless, which matters because the destructor closes
// descriptors that a failed setup may have closed already.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Removals come before additions, so a name in both lists ends up set: inherited A=1, with A unset
// and then set to 2, gives "A=2".
std::vector<std::string> buildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives the name A and the
    // value "b=c".
    auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& name : options.unsetEnv) {
    merged.erase(name);
  }
  for (const auto& [name, value] : options.setEnv) {
    merged[name] = value;
  }
  std::vector<std::string> result;
  result.reserve(merged.size());
  for (const auto& [name, value] : merged) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The result points into `texts`, which must stay alive and unchanged until execve; the closing
// null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* program, char** argv, char** envp, int stdinFd, int outFd,
                            int errFd, const char* workingDirectory, const rlimit* fileLimit,
                            const rlimit* addressLimit, bool stopSignalsIgnored) {
  // Start from default dispositions and an empty mask whatever the test process has set up.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  // Exec resets caught signals by itself but keeps ignored ones ignored, so without this loop the
  // program would inherit those. SIGKILL and SIGSTOP cannot be changed.
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
      sigaction(signalNumber, &defaultAction, nullptr);
    }
  }
  // Must follow the loop above, which would undo it; the ignored state then survives execve.
  if (stopSignalsIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (stdinFd >= 0 && dup2(stdinFd, STDIN_FILENO) < 0) {
    _exit(127);
  }
  // The copies made by dup2 do not carry close-on-exec, so they outlive execve while the original
  // pipe ends close.
  if (dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  // Comes before execve, so a relative program path is resolved against the new directory.
  if (workingDirectory != nullptr && chdir(workingDirectory) != 0) {
    _exit(127);
  }
  if (fileLimit != nullptr && setrlimit(RLIMIT_NOFILE, fileLimit) != 0) {
    _exit(127);
  }
  if (addressLimit != nullptr && setrlimit(RLIMIT_AS, addressLimit) != 0) {
    _exit(127);
  }
  execve(program, argv, envp);
  // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
  // the test process; the parent sees a plain exit status of 127.
  _exit(127);
}

}  // namespace

Child::Child(ChildOptions options) {
  if (options.argv.empty()) {
    ADD_FAILURE() << "Child needs a program path";
    return;
  }
  int outPipe[2];
  int errPipe[2];
  if (!makePipe(outPipe)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (!makePipe(errPipe)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  // With the read end gone before the fork, the program's writes to stdout meet a broken pipe.
  // Marking the stream closed keeps the reader from polling it and lets WaitStreamsClosed depend
  // on stderr alone.
  if (options.stdoutReaderGone) {
    closeFd(outPipe[0]);
    out_.closed = true;
  }

  int stdinFd = -1;
  if (!options.stdinPath.empty()) {
    stdinFd = open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
  } else if (options.stdinFromDevNull) {
    stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Built before the fork because another thread may hold the allocator's lock at that moment, and
  // in the child nobody would ever release it.
  auto argvTexts = options.argv;
  auto envTexts = buildEnvironment(options);
  auto argvPointers = pointers(argvTexts);
  auto envPointers = pointers(envTexts);
  rlimit fileLimit{};
  // Lowering the hard limit along with the soft one keeps an unprivileged program from raising it
  // again.
  if (options.openFileLimit) {
    fileLimit.rlim_cur = static_cast<rlim_t>(*options.openFileLimit);
    fileLimit.rlim_max = static_cast<rlim_t>(*options.openFileLimit);
  }
  rlimit addressLimit{};
  if (options.addressSpaceLimit) {
    addressLimit.rlim_cur = static_cast<rlim_t>(*options.addressSpaceLimit);
    addressLimit.rlim_max = static_cast<rlim_t>(*options.addressSpaceLimit);
  }
  const char* workingDirectory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

  pid_ = fork();
  if (pid_ == 0) {
    execChild(argvTexts[0].c_str(), argvPointers.data(), envPointers.data(), stdinFd, outPipe[1],
              errPipe[1], workingDirectory, options.openFileLimit ? &fileLimit : nullptr,
              options.addressSpaceLimit ? &addressLimit : nullptr, options.stopSignalsIgnored);
  }
  // Saved at once, since the closes below may overwrite errno.
  int forkError = errno;
  closeFd(stdinFd);
  // The parent must give up its write ends, or the reader would never see the end of either
  // stream.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(forkError);
    closeFd(out_.fd);
    closeFd(err_.fd);
    out_.closed = err_.closed = true;
    return;
  }
  if (!makePipe(wake_)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  reader_ = std::thread([this] { ReadStreams(); });
}

// The order matters: end and reap the child, wake and join the reader, and only then close the
// descriptors, which the reader polls without holding the mutex. A child already reaped is not
// killed, as its id may have been reused.
Child::~Child() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lock(mutex_);
      running = !exit_.has_value();
    }
    if (running) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (reader_.joinable()) {
    // A grandchild could still hold the pipes open; the wake pipe ends the reader regardless.
    if (wake_[1] >= 0) {
      char byte = 0;
      (void)!write(wake_[1], &byte, 1);
    }
    reader_.join();
  }
  closeFd(wake_[0]);
  closeFd(wake_[1]);
  closeFd(out_.fd);
  closeFd(err_.fd);
}

// The poll set is rebuilt on each pass because closed streams drop out. With stdout closed and
// stderr open, stderr takes slot 0 and the wake pipe slot 1. The thread ends when both streams are
// closed, the wake pipe fires or poll fails.
void Child::ReadStreams() {
  char buffer[16384];
  for (;;) {
    pollfd fds[3];
    Stream* streams[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    {
      std::lock_guard lock(mutex_);
      for (Stream* stream : {&out_, &err_}) {
        if (!stream->closed) {
          fds[count] = pollfd{stream->fd, POLLIN, 0};
          streams[count++] = stream;
        }
      }
    }
    if (count == 0) {
      return;
    }
    fds[count] = pollfd{wake_[0], POLLIN, 0};
    int ready = poll(fds, count + 1, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[count].revents != 0) {
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data has to reach read,
      // whose 0 marks the stream closed.
      if (fds[i].revents == 0) {
        continue;
      }
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(mutex_);
      if (got > 0) {
        streams[i]->data.append(buffer, static_cast<std::size_t>(got));
      } else {
        streams[i]->closed = true;
      }
      changed_.notify_all();
    }
  }
}

// Searches everything received so far, so text that came before the call, or in several reads, is
// found. A stream closing without the text does not cut the wait short.
bool Child::WaitFor(const Stream& stream, std::string_view text,
                    std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return stream.data.find(text) != std::string::npos;
  });
}

bool Child::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline) {
  return WaitFor(err_, text, deadline);
}

bool Child::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline) {
  return WaitFor(out_, text, deadline);
}

// Counts newlines, so an unfinished last line does not count: "a\nb" is one line, in agreement
// with StderrLines.
bool Child::WaitForStderrLines(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return static_cast<std::size_t>(std::count(err_.data.begin(), err_.data.end(), '\n')) >= count;
  });
}

// A stream closes only when its last writer is gone, so a grandchild that inherited it can delay
// this beyond the child's exit.
bool Child::WaitStreamsClosed(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return out_.closed && err_.closed; });
}

std::string Child::Stderr() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

std::string Child::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_.data;
}

std::vector<std::string> Child::StderrLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = err_.data.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(err_.data.substr(start, end - start));
  }
  return lines;
}

// WaitExit reaps and records the exit under this same mutex, so the child cannot be reaped between
// the check and the kill.
void Child::Signal(int signalNumber) const {
  std::lock_guard lock(mutex_);
  // Once reaped, the id may belong to some other process.
  if (pid_ > 0 && !exit_) {
    kill(pid_, signalNumber);
  }
}

// Polls without blocking and checks the deadline only after an attempt, so a zero deadline still
// tests once.
std::optional<ChildExit> Child::WaitExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (exit_) {
      return exit_;
    }
    int status = 0;
    pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      ChildExit result;
      if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
      }
      // Kept because waitpid reports an exit only once; later calls, Signal and the destructor
      // rely on this record.
      exit_ = result;
      changed_.notify_all();
      return exit_;
    }
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return std::nullopt;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return std::nullopt;
    }
    // No notification comes for an exit, so this wait is only a short, bounded pause.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(5ms, until - now));
  }
}

int Child::OpenDescriptorCount() const { return DescriptorCount(pid_); }

Finished RunToEnd(ChildOptions options, std::chrono::milliseconds deadline) {
  Child child(std::move(options));
  Finished finished;
  auto exit = child.WaitExit(deadline);
  if (!exit) {
    ADD_FAILURE() << "the program did not end within " << deadline.count() << " ms";
    child.Signal(SIGKILL);
    // After the kill this normally yields the SIGKILL as the exit, so the caller still gets a
    // result and the output so far.
    exit = child.WaitExit(deadline);
  }
  if (exit) {
    finished.exit = *exit;
  }
  // The exit can be seen before the reader has taken the last output from the pipes, so the
  // buffers are copied only after this wait.
  if (!child.WaitStreamsClosed(deadline)) {
    ADD_FAILURE() << "the program's output streams stayed open after its end";
  }
  finished.out = child.Stdout();
  finished.err = child.Stderr();
  return finished;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  if (pattern.back() != '/') {
    pattern += '/';
  }
  pattern += "test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name. On failure path_
  // stays empty, which Write and the destructor check.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

// Replaces an existing file and returns the full path even after a failure, which is reported as a
// test failure.
std::string TempDir::Write(const std::string& name, std::string_view content, unsigned mode) const {
  std::string full = path_ + "/" + name;
  if (path_.empty()) {
    // Without a directory the name would land in the root of the file system.
    ADD_FAILURE() << "no temporary directory for " << name;
    return full;
  }
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "open " << full << ": " << std::strerror(errno);
    return full;
  }
  std::size_t done = 0;
  // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
  // left.
  while (done < content.size()) {
    ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "write " << full << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  close(fd);
  // The exact mode, whatever the umask says.
  if (chmod(full.c_str(), static_cast<mode_t>(mode)) != 0) {
    ADD_FAILURE() << "chmod " << full << ": " << std::strerror(errno);
  }
  return full;
}

}  // namespace test_support
