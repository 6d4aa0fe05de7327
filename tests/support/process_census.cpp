#include "support/process_census.hpp"

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#endif

namespace test_support {
namespace {

std::uint64_t SignalBit(int signalNumber) { return std::uint64_t{1} << (signalNumber - 1); }

}  // namespace

#if defined(__linux__)

namespace {

std::string ProcPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The value of the "Name:" line of /proc/PID/status or of one of its threads; nothing when absent.
std::optional<std::string> StatusField(const std::filesystem::path& status, const std::string& name) {
  std::ifstream file(status);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(name.size());
  }
  return std::nullopt;
}

// Whether the thread whose /proc/PID/task/TID directory is `task` sleeps inside sigwait.
bool InSigwait(const std::filesystem::path& task) {
  std::ifstream wchan(task / "wchan");
  std::string channel;
  return std::getline(wchan, channel) && channel.find("sigtimedwait") != std::string::npos;
}

}  // namespace

std::optional<DescriptorCensus> TakeDescriptorCensus(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it(ProcPath(pid, "fd"), error);
  if (error) return std::nullopt;
  DescriptorCensus census;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    const std::string target = std::filesystem::read_symlink(it->path(), error).string();
    if (error) continue;  // closed meanwhile
    census.numbers.insert(std::stoi(it->path().filename().string()));
    ++(target.rfind("socket:", 0) == 0 ? census.sockets : target.rfind("pipe:", 0) == 0 ? census.pipes : census.others);
    census.listing += " " + target;
  }
  return census;
}

int ThreadCount(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it(ProcPath(pid, "task"), error);
  int threads = 0;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) ++threads;
  return error ? -1 : threads;
}

long ResidentKiB(pid_t pid) {
  const std::optional<std::string> value = StatusField(ProcPath(pid, "status"), "VmRSS:");
  return value ? std::stol(*value) : -1;
}

bool BeganExiting(pid_t pid) {
  constexpr unsigned long kExitingFlag = 0x4;  // PF_EXITING among the flags of /proc/PID/stat
  std::ifstream stat(ProcPath(pid, "stat"));
  if (!stat) return false;
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // The state and the numbers follow the program's name, which is in parentheses and may hold
  // blanks and parentheses itself.
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos) return false;
  std::istringstream fields(text.substr(name + 1));
  std::string state;
  long long skipped = 0;  // parent, group, session, terminal, terminal's group
  unsigned long flags = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
  return fields && ((flags & kExitingFlag) != 0 || state == "Z" || state == "X");
}

int ListenQueueLength(pid_t pid, std::uint16_t port) {
  const std::optional<DescriptorCensus> census = TakeDescriptorCensus(pid);
  if (!census) return -1;
  // The table lists every socket of the system; the inode tells the process's own.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // For a listener the receive queue is the number of connections waiting to be accepted.
    if (fields && state == "0A" && local.ends_with(wanted) &&
        census->listing.find(" socket:[" + inode + "]") != std::string::npos) {
      return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

int ConnectedUdpSockets(pid_t pid, std::uint16_t port) {
  // The system's socket tables are read in pieces, and sockets that others open and close
  // meanwhile shift them; a copy of each of the process's own descriptors tells exactly.
  const std::optional<DescriptorCensus> census = TakeDescriptorCensus(pid);
  const int process = census ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (process < 0) return -1;
  int count = 0;
  for (const int number : census->numbers) {
    // A descriptor that is no socket fails the first question.
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
    if (copy < 0) continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
        ::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6) &&
        ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
      const std::uint16_t localPort = local.ss_family == AF_INET
                                          ? reinterpret_cast<const sockaddr_in*>(&local)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
      count += ntohs(localPort) == port;
    }
    ::close(copy);
  }
  ::close(process);
  return count;
}

std::optional<bool> HandlesSignal(pid_t pid, int signalNumber) {
  std::error_code error;
  std::filesystem::directory_iterator it(ProcPath(pid, "task"), error);
  if (error) return std::nullopt;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A thread inside sigwait has the awaited signals unblocked for the time of the wait, so the
    // other threads' masks and the waiting thread's wait channel both count.
    for (const char* field : {"SigBlk:", "SigCgt:"}) {
      const std::optional<std::string> mask = StatusField(it->path() / "status", field);
      if (mask && (std::stoull(*mask, nullptr, 16) & SignalBit(signalNumber)) != 0) return true;
    }
    if (InSigwait(it->path())) return true;
  }
  return false;
}

std::optional<bool> WaitsForSignal(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it(ProcPath(pid, "task"), error);
  if (error) return std::nullopt;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (InSigwait(it->path())) return true;
  }
  return false;
}

std::optional<bool> IgnoresSignal(pid_t pid, int signalNumber) {
  const std::optional<std::string> mask = StatusField(ProcPath(pid, "status"), "SigIgn:");
  if (!mask) return std::nullopt;
  return (std::stoull(*mask, nullptr, 16) & SignalBit(signalNumber)) != 0;
}

#elif defined(__APPLE__)

namespace {

std::vector<proc_fdinfo> Descriptors(pid_t pid) {
  const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return {};
  // Room for descriptors opened between the two calls.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
  const int filled = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  fds.resize(filled > 0 ? static_cast<std::size_t>(filled) / sizeof(proc_fdinfo) : 0);
  return fds;
}

// What the system tells of each socket of `pid`.
std::vector<socket_info> Sockets(pid_t pid) {
  std::vector<socket_info> sockets;
  for (const proc_fdinfo& fd : Descriptors(pid)) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo socket{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &socket, sizeof socket) == static_cast<int>(sizeof socket)) {
      sockets.push_back(socket.psi);
    }
  }
  return sockets;
}

std::optional<proc_taskinfo> TaskInfo(pid_t pid) {
  proc_taskinfo task{};
  if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) != static_cast<int>(sizeof task)) return std::nullopt;
  return task;
}

// The process's entry in the kernel's process table: its state, flags and signal dispositions.
std::optional<kinfo_proc> ProcessEntry(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc entry{};
  std::size_t size = sizeof entry;
  if (sysctl(name, 4, &entry, &size, nullptr, 0) != 0 || size != sizeof entry) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<DescriptorCensus> TakeDescriptorCensus(pid_t pid) {
  // Every process holds its standard streams at least, so an empty list means it cannot be read.
  const std::vector<proc_fdinfo> fds = Descriptors(pid);
  if (fds.empty()) return std::nullopt;
  DescriptorCensus census;
  for (const proc_fdinfo& fd : fds) {
    census.numbers.insert(fd.proc_fd);
    switch (fd.proc_fdtype) {
      case PROX_FDTYPE_SOCKET:
        ++census.sockets;
        census.listing += " socket";
        break;
      case PROX_FDTYPE_PIPE:
        ++census.pipes;
        census.listing += " pipe";
        break;
      case PROX_FDTYPE_KQUEUE:
        ++census.others;
        census.listing += " kqueue";
        break;
      case PROX_FDTYPE_VNODE:
        ++census.others;
        census.listing += " file";
        break;
      default:
        ++census.others;
        census.listing += " type-" + std::to_string(fd.proc_fdtype);
        break;
    }
  }
  return census;
}

int ThreadCount(pid_t pid) {
  const std::optional<proc_taskinfo> task = TaskInfo(pid);
  return task ? task->pti_threadnum : -1;
}

long ResidentKiB(pid_t pid) {
  const std::optional<proc_taskinfo> task = TaskInfo(pid);
  return task ? static_cast<long>(task->pti_resident_size / 1024) : -1;
}

bool BeganExiting(pid_t pid) {
  const std::optional<kinfo_proc> entry = ProcessEntry(pid);
  return entry && (entry->kp_proc.p_stat == SZOMB || (entry->kp_proc.p_flag & P_WEXIT) != 0);
}

int ListenQueueLength(pid_t pid, std::uint16_t port) {
  for (const socket_info& info : Sockets(pid)) {
    const in_sockinfo& inet = info.soi_proto.pri_tcp.tcpsi_ini;
    if (info.soi_kind == SOCKINFO_TCP && (info.soi_options & SO_ACCEPTCONN) != 0 && (inet.insi_vflag & INI_IPV4) != 0 &&
        ntohs(static_cast<std::uint16_t>(inet.insi_lport)) == port) {
      return info.soi_qlen;  // connections that completed their handshake and wait for accept
    }
  }
  return -1;
}

int ConnectedUdpSockets(pid_t pid, std::uint16_t port) {
  int count = 0;
  for (const socket_info& info : Sockets(pid)) {
    const in_sockinfo& inet = info.soi_proto.pri_in;
    count += info.soi_kind == SOCKINFO_IN && info.soi_protocol == IPPROTO_UDP && inet.insi_fport != 0 &&
             ntohs(static_cast<std::uint16_t>(inet.insi_lport)) == port;
  }
  return count;
}

// The threads' masks are not shown, so only a catching handler counts here.
std::optional<bool> HandlesSignal(pid_t pid, int signalNumber) {
  const std::optional<kinfo_proc> entry = ProcessEntry(pid);
  if (!entry) return std::nullopt;
  return (static_cast<std::uint64_t>(entry->kp_proc.p_sigcatch) & SignalBit(signalNumber)) != 0;
}

std::optional<bool> IgnoresSignal(pid_t pid, int signalNumber) {
  const std::optional<kinfo_proc> entry = ProcessEntry(pid);
  if (!entry) return std::nullopt;
  return (static_cast<std::uint64_t>(entry->kp_proc.p_sigignore) & SignalBit(signalNumber)) != 0;
}

std::optional<bool> WaitsForSignal(pid_t) { return std::nullopt; }

#else
#error "no way to read another process's descriptors on this system"
#endif

int DescriptorCount(pid_t pid) {
  const std::optional<DescriptorCensus> census = TakeDescriptorCensus(pid);
  return census ? census->Total() : -1;
}

}  // namespace test_support
