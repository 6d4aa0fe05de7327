#include "platform/system.hpp"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

namespace platform {

namespace {

int setIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// Close-on-exec, non-blocking, and SO_NOSIGPIPE, which keeps a write to a peer that has gone from
// raising SIGPIPE (there is no MSG_NOSIGNAL): 0, or the errno of the call that failed.
int makeOwnSocket(int fd) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return errno;
  return setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
}

bool readIntSysctl(const char* name, int& value) {
  std::size_t length = sizeof value;
  return sysctlbyname(name, &value, &length, nullptr, 0) == 0 && length == sizeof value;
}

}  // namespace

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// Every descriptor that no file action names is closed in the child, as if close-on-exec.
int KeepOnlyStandardDescriptors(posix_spawn_file_actions_t&, short& spawnFlags) {
  spawnFlags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// The hard limit is often RLIM_INFINITY here, which setrlimit refuses as a soft limit: the
// per-process ceiling kern.maxfilesperproc is the real bound, and systems that refuse even that
// accept OPEN_MAX.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  int perProcess = 0;
  if (readIntSysctl("kern.maxfilesperproc", perProcess) && perProcess > 0) {
    target = std::min(target, static_cast<rlim_t>(perProcess));
  }
  if (target <= limit.rlim_cur) return;

  rlimit raised = limit;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  raised.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(OPEN_MAX));
  if (raised.rlim_cur > limit.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
}

// A soft limit above kern.maxfilesperproc is not what the process gets: the lower one counts.
long OpenFileSoftLimit() {
  long result = LONG_MAX;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(LONG_MAX)) {
    result = static_cast<long>(limit.rlim_cur);
  }
  int perProcess = 0;
  if (readIntSysctl("kern.maxfilesperproc", perProcess) && perProcess > 0) result = std::min(result, long{perProcess});
  return result;
}

int MaxListenBacklog() {
  int value = 0;
  if (!readIntSysctl("kern.ipc.somaxconn", value)) return 128;
  return std::clamp(value, 1, 65535);
}

unsigned AvailableCpuCount() {
  int active = 0;
  if (readIntSysctl("hw.activecpu", active) && active > 0) return static_cast<unsigned>(active);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The system offers affinity tags at most, which group threads and bind none to a CPU.
int KeepThreadOnCpu(pthread_t, unsigned) { return ENOTSUP; }

int EnableKeepAlive(int fd, int idleSeconds, int intervalSeconds) {
  if (const int error = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (const int error = setIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds)) return error;
  return setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
}

int SetReusePort(int fd, bool on) { return setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0); }

const char* AcceptCallName() { return "accept"; }

// No accept4 here: the flags and SO_NOSIGPIPE are set right after the accept. A client that reset
// while it was queued refuses socket options (EINVAL); it counts as a client that gave up, which
// the caller passes over, not as a failure of the listener.
int AcceptNonBlocking(int listener) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (makeOwnSocket(fd) != 0) {
    close(fd);
    errno = ECONNABORTED;
    return -1;
  }
  return fd;
}

int OpenStreamSocket(int family) {
  const int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  if (const int error = makeOwnSocket(fd)) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Not every option is documented to pass to accepted sockets here; each client gets its own.
bool AcceptedSocketsKeepListenerOptions() { return false; }

}  // namespace platform
