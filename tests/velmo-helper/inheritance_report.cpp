// A stand-in for a system tool that prints what it inherited from whoever started it: the signals
// it found ignored, those blocked, and its open descriptors, one line each.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

int main() {
  std::string report = "ignored:";
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    struct sigaction action {};
    if (sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      report += " " + std::to_string(signalNumber);
    }
  }
  report += "\nblocked:";
  sigset_t blocked;
  sigemptyset(&blocked);
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (sigismember(&blocked, signalNumber) == 1) {
      report += " " + std::to_string(signalNumber);
    }
  }
  report += "\ndescriptors:";
  // Every number a descriptor could have, up to a bound that keeps the scan short.
  rlimit limit{};
  rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  top = std::min<rlim_t>(top, 65536);
  for (int fd = 0; static_cast<rlim_t>(fd) < top; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      report += " " + std::to_string(fd);
    }
  }
  report += "\n";
  return write(STDOUT_FILENO, report.data(), report.size()) == static_cast<ssize_t>(report.size())
             ? 0
             : 1;
}
