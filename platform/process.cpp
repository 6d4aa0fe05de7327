#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system.hpp"

extern char** environ;

namespace platform {
namespace {

// Keeps a pipe end close-on-exec and away from descriptors 0 to 2: a program started with one of
// those closed would otherwise get a pipe end in a slot that the spawn then redirects.
int securePipeEnd(int fd) {
  if (fd > STDERR_FILENO) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool makeOutputPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  readEnd = securePipeEnd(fds[0]);
  writeEnd = securePipeEnd(fds[1]);
  if (readEnd >= 0 && writeEnd >= 0) {
    return true;
  }
  if (readEnd >= 0) {
    close(readEnd);
  }
  if (writeEnd >= 0) {
    close(writeEnd);
  }
  return false;
}

bool spawnTool(pid_t& pid, const std::string& path, const std::vector<std::string>& argv,
               int writeEnd) {
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return false;
  }
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The tool gets nothing of what this process was given by its own caller: no blocked signal,
  // no ignored one, no descriptor beyond the three set up here.
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  bool prepared =
      posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      KeepOnlyStandardDescriptors(actions, flags) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
      posix_spawnattr_setflags(&attributes, flags) == 0;
  bool spawned = prepared && posix_spawn(&pid, path.c_str(), &actions, &attributes,
                                         arguments.data(), environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::nullopt;
  }
  std::string result(resolved);
  free(resolved);
  return result;
}

// Owned by root or the trusted user, and writable by nobody else.
bool trustedFile(const std::string& path, const PathTrust& trust) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return false;
  }
  bool owner = info.st_uid == 0 || (trust.trustedUser && info.st_uid == *trust.trustedUser);
  return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file that `name` in `directory` leads to, links resolved, when neither that file nor the
// directories holding the entry and the file could have been changed by someone untrusted.
// Resolving first and checking what was resolved leaves no link for anyone to turn in between.
std::optional<std::string> trustedEntry(const std::string& directory, std::string_view name,
                                        const PathTrust& trust) {
  auto realDirectory = resolvedPath(directory);
  if (!realDirectory || !trustedFile(*realDirectory, trust)) {
    return std::nullopt;
  }
  auto file = resolvedPath(joinPath(*realDirectory, name));
  if (!file || !trustedFile(*file, trust)) {
    return std::nullopt;
  }
  auto slash = file->rfind('/');
  std::string fileDirectory = slash == 0 ? "/" : file->substr(0, slash);
  if (!trustedFile(fileDirectory, trust)) {
    return std::nullopt;
  }
  return file;
}

// Reads to the end of the stream; false if a read failed.
bool readAll(int fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

PathTrust ThisProcessPathTrust() {
  PathTrust trust;
  uid_t effectiveUser = geteuid();
  bool setUser = getuid() != effectiveUser;
  trust.restricted = effectiveUser == 0 || setUser || getgid() != getegid();
  if (setUser) {
    trust.trustedUser = effectiveUser;
  }
  return trust;
}

std::optional<std::string> FindInPath(std::string_view name, const char* pathVariable,
                                      const PathTrust& trust) {
  // A name with a slash would reach outside the listed directories.
  if (name.empty() || name.find('/') != std::string_view::npos || pathVariable == nullptr) {
    return std::nullopt;
  }
  std::string_view rest(pathVariable);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view directory = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (directory.empty() || directory.front() != '/') {
      continue;
    }
    std::optional<std::string> candidate = trust.restricted
                                               ? trustedEntry(std::string(directory), name, trust)
                                               : joinPath(directory, name);
    struct stat info {};
    if (candidate && stat(candidate->c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

void DefaultChildAndPipeSignals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  sigset_t both;
  sigemptyset(&both);
  for (int signalNumber : {SIGCHLD, SIGPIPE}) {
    sigaddset(&both, signalNumber);
    // Ignoring first discards one left pending and blocked by the caller, so that unblocking it
    // below cannot end this process for a pipe it never wrote to.
    action.sa_handler = SIG_IGN;
    sigaction(signalNumber, &action, nullptr);
    action.sa_handler = SIG_DFL;
    sigaction(signalNumber, &action, nullptr);
  }
  sigprocmask(SIG_UNBLOCK, &both, nullptr);
}

ToolRun RunTool(const std::vector<std::string>& argv) {
  ToolRun run;
  if (argv.empty()) {
    return run;
  }
  auto path = FindInPath(argv[0], getenv("PATH"), ThisProcessPathTrust());
  if (!path) {
    return run;
  }
  int readEnd = -1;
  int writeEnd = -1;
  if (!makeOutputPipe(readEnd, writeEnd)) {
    return run;
  }
  pid_t pid = -1;
  bool spawned = spawnTool(pid, *path, argv, writeEnd);
  // Only the child may keep a write end, or the read below would never see the end of the stream.
  close(writeEnd);
  if (!spawned) {
    close(readEnd);
    return run;
  }
  // On a read failure the read end is closed all the same, so the tool cannot block on a full
  // pipe and the wait below still ends.
  bool readWhole = readAll(readEnd, run.output);
  close(readEnd);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  run.succeeded = readWhole && waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace platform
