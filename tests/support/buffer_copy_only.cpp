// Linked into a second build of the forwarder tests, so that they also cover the copy through
// user-space buffers that systems without splice use.
#include "farlo/relay.hpp"

namespace {
const bool bufferCopyOnly = (farlo::UseBufferCopyOnly(), true);
}  // namespace
