// Linked into a second build of the forwarder tests, so that they also cover the relay that
// systems without splice and without a readiness set of each loop's own use: waits through the
// event library and copies through user-space buffers.
#include "farlo/tcp/relay.hpp"

namespace {
const bool portableRelayOnly = (farlo::UsePortableRelayOnly(), true);
}  // namespace
