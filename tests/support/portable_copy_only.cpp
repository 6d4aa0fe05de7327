// Linked into a second build of the forwarder tests, so that they also cover the way systems
// without splice and without the event library's polled reads copy: user-space buffers, each
// read after a wait for readability.
#include "farlo/relay.hpp"

namespace {
const bool portableCopyOnly = (farlo::UsePortableCopyOnly(), true);
}  // namespace
