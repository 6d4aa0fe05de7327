/*
 * Implements the system calls behind socket set-up, descriptor limits and CPU placement with Linux
 * interfaces. The functions share no state: option setters go through one helper that yields 0 or
 * errno, and the calls that make sockets leave errno set beside a -1. Readers of limits and CPU
 * counts fall back to a substitute value instead of reporting a failure.
 */
#include "platform/system.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

int setIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// The child closes everything from 3 up once the earlier actions have run (close_range where the
// kernel has it).
int KeepOnlyStandardDescriptors(posix_spawn_file_actions_t& actions, short&) {
  // File actions run in the order they were added, so a dup2 from descriptor 5 added after this
  // one would find 5 already closed.
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

long OpenFileSoftLimit() {
  rlimit limit{};
  // Infinity and values beyond LONG_MAX both end as LONG_MAX, so the cast below cannot overflow.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)) {
    return LONG_MAX;
  }
  return static_cast<long>(limit.rlim_cur);
}

int MaxListenBacklog() {
  constexpr long long kUnreadable = 128;
  long long value = kUnreadable;
  if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    char text[32] = {};
    if (std::fgets(text, sizeof text, file) != nullptr) {
      const char* end = text + std::strlen(text);
      // Parsing stops at the line feed, so "4096\n" gives 4096; text without a leading number
      // falls back to 128.
      if (std::from_chars(text, end, value).ec != std::errc{}) value = kUnreadable;
    }
    std::fclose(file);
  }
  return static_cast<int>(std::clamp(value, 1LL, 65535LL));
}

unsigned AvailableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

int KeepThreadOnCpu(pthread_t thread, unsigned nth) {
  cpu_set_t available;
  CPU_ZERO(&available);
  if (sched_getaffinity(0, sizeof available, &available) != 0) return errno;
  const int count = CPU_COUNT(&available);
  if (count == 0) return EINVAL;
  int skip = static_cast<int>(nth % static_cast<unsigned>(count));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // With CPUs 2, 5 and 7 available and nth 4, skip starts at 4 % 3 = 1: CPU 2 uses it up and CPU
    // 5 is taken. CPUs outside the set leave skip untouched, because the first test
    // short-circuits.
    if (!CPU_ISSET(cpu, &available) || skip-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(thread, sizeof one, &one);
  }
  return EINVAL;
}

int EnableKeepAlive(int fd, int idleSeconds, int intervalSeconds) {
  if (const int error = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (const int error = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds)) return error;
  return setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
}

int SetReusePort(int fd, bool on) { return setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0); }

const char* AcceptCallName() { return "accept"; }

// The flags take effect with the accept itself, so a program spawned by another thread cannot
// inherit the descriptor in between.
int AcceptNonBlocking(int listener) { return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

int OpenStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }

// An accepted socket is cloned from its listener, options included.
bool AcceptedSocketsKeepListenerOptions() { return true; }

}  // namespace platform
