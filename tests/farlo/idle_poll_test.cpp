#include "farlo/loop/idle_poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace farlo {
namespace {

using namespace std::chrono_literals;
using Clock = IdlePoll::Clock;

// The loop thread's CPU time: it advances while the loop works or looks, not while it sleeps.
Clock::duration cpuSpent{};
Clock::duration FakeCpuTime() { return cpuSpent; }

class IdlePollTest : public ::testing::Test {
 protected:
  void SetUp() override { cpuSpent = {}; }

  // Spends `spent` on the loop's CPU and clock.
  void Spend(Clock::duration spent) {
    now += spent;
    cpuSpent += spent;
  }

  // `times` times, the loop works for `work`, runs out of work, and work comes back `pause`
  // later: found by looking while it is allowed to look, otherwise on waking from a sleep.
  void Run(Clock::duration work, Clock::duration pause, int times = 64) {
    for (int i = 0; i < times; ++i) {
      Spend(work);
      const auto dry = now;
      bool looking = idle.LookAgain(now);
      while (looking && now - dry < pause) {
        Spend(1us);
        looking = idle.LookAgain(now);
      }
      now = dry + pause;
      if (looking) {
        idle.WorkFound(now);
      } else {
        idle.WokeUp();
      }
    }
  }

  bool LooksWhenNextDry() {
    Spend(5us);
    return idle.LookAgain(now);
  }

  Clock::time_point now{};
  IdlePoll idle{FakeCpuTime};
};

struct PauseCase {
  const char* name;
  Clock::duration work;
  Clock::duration pause;
  bool looks;
};

class IdlePollPauses : public IdlePollTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(IdlePollPauses, LooksOnlyWhilePausesAreShortInTimeAndBesideTheWork) {
  Run(GetParam().work, GetParam().pause);
  EXPECT_EQ(LooksWhenNextDry(), GetParam().looks);
  // And it holds: a loop that began to look, whose work is then taken from the clock rather
  // than from its CPU time, goes on looking, and one that sleeps goes on sleeping.
  Run(GetParam().work, GetParam().pause);
  EXPECT_EQ(LooksWhenNextDry(), GetParam().looks);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, IdlePollPauses,
    ::testing::Values(PauseCase{"BusyAndSoon", 20us, 3us, true},
                      PauseCase{"FourTimesTheWork", 20us, IdlePoll::kPausePerWork * 20us, true},
                      PauseCase{"BeyondFourTimesTheWork", 20us, IdlePoll::kPausePerWork * 20us + 1us, false},
                      PauseCase{"LittleWorkNowAndThen", 2us, 30us, false},
                      PauseCase{"JustWithinTheLook", 1ms, IdlePoll::kLookFor - 1us, true},
                      PauseCase{"AsLongAsTheLook", 1ms, IdlePoll::kLookFor, false},
                      PauseCase{"Late", 1ms, 1ms, false}),
    [](const ::testing::TestParamInfo<PauseCase>& pauseCase) { return std::string(pauseCase.param.name); });

TEST_F(IdlePollTest, ALoopThatHasNotRunYetSleepsAtOnce) { EXPECT_FALSE(idle.LookAgain(now)); }

TEST_F(IdlePollTest, AWokenLoopsWorkIsTheCpuItSpent) {
  // Woken from each sleep into 30 us of work that it does before it returns to its own clock,
  // then out of work at once, for a pause of 100 us: a short pause beside that work.
  int slept = 0;
  while (slept < 64 && !idle.LookAgain(now)) {
    ++slept;
    now += 100us;
    Spend(30us);
    idle.WokeUp();
  }
  EXPECT_LT(slept, 64);
}

TEST_F(IdlePollTest, ALookLastsNoLongerThanTheMoment) {
  Run(20us, 3us);
  const auto dry = now += 5us;
  EXPECT_TRUE(idle.LookAgain(dry));
  EXPECT_TRUE(idle.LookAgain(dry + IdlePoll::kLookFor - 1us));
  EXPECT_FALSE(idle.LookAgain(dry + IdlePoll::kLookFor));
}

TEST_F(IdlePollTest, LooksThatRunOutStopTheLooking) {
  Run(20us, 3us);
  // Work now comes back only after the loop would have slept: it stops looking after a few of
  // these, and each of those looks still lasted no longer than the moment.
  int looked = 0;
  for (int i = 0; i < 64 && LooksWhenNextDry(); ++i) {
    ++looked;
    const auto dry = now;
    while (idle.LookAgain(now)) Spend(1us);
    EXPECT_EQ(now - dry, IdlePoll::kLookFor);
    now = dry + 10ms;
    idle.WokeUp();
  }
  EXPECT_GT(looked, 0);
  EXPECT_LT(looked, 16);
  // And a loop that gets busy again looks again.
  Run(20us, 3us);
  EXPECT_TRUE(LooksWhenNextDry());
}

TEST_F(IdlePollTest, WorkFoundWithoutRunningOutChangesNothing) {
  Run(20us, 3us);
  for (int i = 0; i < 1000; ++i) {
    now += 1ms;
    idle.WorkFound(now);
    idle.WokeUp();
  }
  EXPECT_TRUE(LooksWhenNextDry());
}

}  // namespace
}  // namespace farlo
