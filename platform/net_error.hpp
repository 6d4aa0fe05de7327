#pragma once
// Error texts in the platform's layout: "OP NET [LOCAL->]REMOTE: CAUSE", where CAUSE is
// "SYSCALL: reason" or one of the fixed texts below; and "OP PATH: reason" for files.

#include <string>
#include <string_view>

#include "platform/ip_address.hpp"

namespace platform {

inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";

// The system's reason for an errno value, in the platform's wording and letter case:
// "connection refused", "address already in use", "invalid argument", "too many open files".
std::string ErrnoText(int errnoValue);

// "bind: address already in use"
std::string SyscallCause(std::string_view syscall, int errnoValue);

// "listen tcp4 127.0.0.1:80: bind: address already in use" (no source), or
// "write udp 127.0.0.1:4000->127.0.0.1:53: write: connection refused" (source and address).
std::string OpErrorText(std::string_view op, std::string_view network, const Address* source, const Address* address,
                        std::string_view cause);

// "open ./config/farlo.json: no such file or directory"
std::string PathErrorText(std::string_view op, std::string_view path, int errnoValue);

}  // namespace platform
