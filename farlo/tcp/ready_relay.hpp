#pragma once
// Linux: one TCP client served whole on its loop's own readiness (see readiness.hpp): the dial
// of its backend, the route header, then the relay both ways as relay.hpp describes, with no
// wait through the event library.

#include <memory>

#include "farlo/tcp/accepted_clients.hpp"
#include "farlo/tcp/backend_dial.hpp"
#include "farlo/tcp/readiness.hpp"
#include "farlo/tcp/relay.hpp"

namespace farlo {

// Serves the accepted, non-blocking client on the loop of `readiness`, owning its sockets from
// now on. The relay is listed on `list` from the start, so closing the list also ends a dial under
// way. Returns 0, or the errno of a client that could not be watched, which is then closed.
int ServeReady(Readiness& readiness, const AcceptedClient& accepted, std::shared_ptr<RelayList> list,
               std::shared_ptr<BackendDial> dial);

}  // namespace farlo
