#pragma once
// What another process holds, read from outside it without its help: its open descriptors by kind,
// its threads, its resident memory, the queue of a listener it owns, and how it takes a signal.
// Linux shows these under /proc, macOS through libproc and the kernel's process table. Needs
// nothing but the C++ library, so that programs outside the test suite can use it too.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace test_support {

struct DescriptorCensus {
  std::set<int> numbers;
  int sockets = 0;
  int pipes = 0;
  int others = 0;       // neither sockets nor pipes: event queues, files, terminals
  std::string listing;  // what each descriptor is, as the system names it, separated by blanks

  int Total() const { return static_cast<int>(numbers.size()); }
};

// The open descriptors of process `pid`; nothing when they cannot be read (the process is gone,
// or the system shows them to no one).
std::optional<DescriptorCensus> TakeDescriptorCensus(pid_t pid);

// The number of open descriptors of `pid`; -1 when it cannot be read.
int DescriptorCount(pid_t pid);

// The number of threads of `pid`; -1 when it cannot be read.
int ThreadCount(pid_t pid);

// The resident memory of `pid` in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid);

// Whether `pid` has begun to exit: it is marked as exiting or has ended but is not yet reaped.
// False when that cannot be read; the reaping tells then.
bool BeganExiting(pid_t pid);

// The connections that wait to be accepted on the IPv4 TCP listener on `port` that process `pid`
// holds; -1 when there is no such listener or its queue cannot be read.
int ListenQueueLength(pid_t pid, std::uint16_t port);

// The UDP sockets of `pid` on the local port `port` that are connected to a peer; -1 when they
// cannot be read.
int ConnectedUdpSockets(pid_t pid, std::uint16_t port);

// Whether `pid` catches `signalNumber`, or blocks or waits for it in some thread, so that the
// signal cannot end it by the default action; nothing when the system does not show it.
std::optional<bool> HandlesSignal(pid_t pid, int signalNumber);

// Whether `pid` ignores `signalNumber`; nothing when the system does not show it.
std::optional<bool> IgnoresSignal(pid_t pid, int signalNumber);

// Whether a thread of `pid` is inside sigwait, waiting for a signal; nothing when the system does
// not show it.
std::optional<bool> WaitsForSignal(pid_t pid);

}  // namespace test_support
