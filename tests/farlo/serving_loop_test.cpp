/*
 * Runs a table of loop loads through ChooseServingLoop and checks which index comes back; loads
 * reach it only through a callback, so no real loops run.
 */
#include "farlo/tcp/serving_loop.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace farlo {
namespace {

TEST(ChooseServingLoopTest, TakesTheLoopWithTheFewestClientsAmongTheNextFew) {
  struct Case {
    const char* what;
    std::size_t next;
    std::vector<std::size_t> clients;  // per loop
    std::size_t chosen;
  };
  // With next 3 and loads {0, 4, 4, 4}, looking goes from loop 3 on to loop 0, whose 0 beats 4.
  const Case cases[] = {
      {"no clients anywhere", 2, {0, 0, 0, 0, 0}, 2},
      {"the next has some, the one after none", 1, {0, 2, 0, 0, 0}, 2},
      {"the fewest among those looked at", 0, {3, 2, 1, 2, 0}, 2},
      {"a tie keeps the earliest", 0, {1, 1, 1, 1, 1}, 0},
      {"no more than four loops are looked at", 0, {5, 5, 5, 5, 0}, 0},
      {"looking wraps around", 3, {0, 4, 4, 4}, 0},
      {"a single loop", 0, {7}, 0},
      {"two loops", 1, {0, 3}, 0},
  };
  for (const Case& c : cases) {
    // at() throws on an index past the last loop, so a missed wrap fails the test.
    const auto chosen = ChooseServingLoop(c.next, c.clients.size(), [&](std::size_t i) { return c.clients.at(i); });
    EXPECT_EQ(chosen, c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace farlo
