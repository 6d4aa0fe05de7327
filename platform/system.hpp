#pragma once
// What differs between the operating systems the programs run on (Linux, macOS). Everything here
// works on plain descriptors and returns 0 or an errno value.

#include <pthread.h>
#include <spawn.h>

namespace platform {

// Keeps a write to a peer that has gone from ending the process: it fails with EPIPE instead.
void IgnoreBrokenPipe();

// Has a program started with `actions` and `spawnFlags` receive descriptors 0 to 2 as the actions
// set them up, and none of the others this process holds or inherited without close-on-exec. Called
// after the last other action; each of the three standard descriptors must be the target of one.
int KeepOnlyStandardDescriptors(posix_spawn_file_actions_t& actions, short& spawnFlags);

// Raises the soft limit on open descriptors as far as the system allows for this process.
void RaiseOpenFileLimit();

// The soft limit on open descriptors; LONG_MAX when there is none or it cannot be read.
long OpenFileSoftLimit();

// The system's maximum listen queue; 128 when it cannot be read; never above 65535.
int MaxListenBacklog();

// Number of CPUs this process may run on (its affinity mask where the system has one), at least 1.
unsigned AvailableCpuCount();

// Keeps `thread` on one CPU: the `nth` (from 0, counted round) of those the calling thread may
// run on. Where threads cannot be bound to a CPU (macOS), returns ENOTSUP and leaves the thread
// to the system.
int KeepThreadOnCpu(pthread_t thread, unsigned nth);

// Keep-alive on, with `idleSeconds` before the first probe and `intervalSeconds` between probes.
int EnableKeepAlive(int fd, int idleSeconds, int intervalSeconds);

// Lets other sockets that ask for it bind `fd`'s address too, or, after a bind, no longer.
int SetReusePort(int fd, bool on = true);

// Whether a connection accepted on a TCP listener starts with the listener's no-delay and
// keep-alive settings, so that setting them once on the listener serves every client.
bool AcceptedSocketsKeepListenerOptions();

// Name of the call that accepts connections on this system, for error texts.
const char* AcceptCallName();

// Accepts one connection waiting on `listener` as a non-blocking, close-on-exec descriptor
// (where sends cannot be told not to raise SIGPIPE, also one that never raises it): the
// descriptor, or -1 with errno set (EAGAIN when none is waiting, ECONNABORTED for a client that
// went away while it waited).
int AcceptNonBlocking(int listener);

// Opens a TCP socket of address family `family` with the same properties as an accepted
// connection above: the descriptor, or -1 with errno set.
int OpenStreamSocket(int family);

}  // namespace platform
