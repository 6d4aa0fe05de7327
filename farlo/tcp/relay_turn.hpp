#pragma once
// How long one relay direction may keep its loop to itself.

namespace farlo {

// Chunks a direction moves before letting the other relays of its loop have a turn.
inline constexpr int kChunksPerTurn = 16;

}  // namespace farlo
