#pragma once
// How long one piece of work may keep its loop to itself.

namespace farlo {

// Chunks a relay direction moves, or clients an acceptor takes, before the other work of its
// loop has a turn.
inline constexpr int kTurnBudget = 16;

}  // namespace farlo
