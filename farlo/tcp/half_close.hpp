#pragma once
// How a relay direction that ends lets the other one go on.

#include <sys/socket.h>

namespace farlo {

// Ends the direction from `from` to `to` while the other direction goes on (half-close): the
// destination's write side is shut, so its peer sees the stream end. A source that ended its
// stream can deliver nothing more, so shutting its read side would change nothing; after a
// failure (`sourceEnded` false) it is shut too. Errors are of no use here: a socket already
// reset or closed has nothing left to shut.
inline void HalfClose(int from, int to, bool sourceEnded) {
  if (!sourceEnded) ::shutdown(from, SHUT_RD);
  ::shutdown(to, SHUT_WR);
}

}  // namespace farlo
