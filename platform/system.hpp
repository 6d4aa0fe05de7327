#pragma once
// What differs between the operating systems the programs run on (Linux, macOS). Everything here
// works on plain descriptors and returns 0 or an errno value, unless it says otherwise.

#include <cstddef>
#include <sys/types.h>

namespace platform {

// Keeps a write to a peer that has gone from ending the process: it fails with EPIPE instead.
void IgnoreBrokenPipe();

// Raises the soft limit on open descriptors as far as the system allows for this process.
void RaiseOpenFileLimit();

// The system's maximum listen queue; 128 when it cannot be read; never above 65535.
int MaxListenBacklog();

// Number of CPUs this process may run on (its affinity mask where the system has one), at least 1.
unsigned AvailableCpuCount();

// Keep-alive on, with `idleSeconds` before the first probe and `intervalSeconds` between probes.
int EnableKeepAlive(int fd, int idleSeconds, int intervalSeconds);

int SetReusePort(int fd);

// Whether a connection accepted on a TCP listener starts with the listener's no-delay and
// keep-alive settings, so that setting them once on the listener serves every client.
bool AcceptedSocketsKeepListenerOptions();

// Name of the call that accepts connections on this system, for error texts.
const char* AcceptCallName();

// Accepts one connection waiting on `listener` as a non-blocking, close-on-exec descriptor
// (where sends cannot be told not to raise SIGPIPE, also one that never raises it): the
// descriptor, or -1 with errno set (EAGAIN when none is waiting).
int AcceptNonBlocking(int listener);

// Has every ReadNotingRest from the TCP socket `fd` tell whether the read left anything behind
// it: bytes, or an end of stream not yet read. ENOPROTOOPT where the system cannot; reads then
// tell nothing. An accepted socket keeps this from its listener where it keeps the other options.
int EnableRestReports(int fd);

// One read from `fd` into `buffer`, as recv(2) with no flags: the count, 0 at the end of the
// stream, or -1 with errno set. `drained` is set when the system reported that nothing at all
// was left to read after it, and cleared when something was or it could not tell.
ssize_t ReadNotingRest(int fd, void* buffer, std::size_t size, bool& drained);

}  // namespace platform
