#include "host/ipc/waiting_answers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWaitingBudget = 100;

// One connection telling the count what it holds now, at a moment counted from the start; whom
// that closes, and what the count holds after.
struct Step {
  std::uint64_t id;
  std::size_t bytes;
  std::chrono::seconds moved;
  std::vector<std::uint64_t> closed;
  std::size_t total;
};

// Past the budget, connections are closed the most stalled first (ties: the one holding the
// most), until the count is within it or one connection alone holds it all. A peer that reads
// keeps moving its output, so the non-readers beside it go first; a condemned connection counts
// no more and is closed again by any answer it is given later.
TEST(WaitingAnswers, PastTheBudgetTheMostStalledAreClosed) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"within the budget",
       {{1, 40, 0s, {}, 40}, {2, 60, 1s, {}, 100}, {1, 10, 2s, {}, 70}, {1, 0, 3s, {}, 60}}},
      {"the most stalled goes", {{1, 40, 0s, {}, 40}, {2, 40, 5s, {}, 80}, {3, 40, 3s, {1}, 80}}},
      {"the one that passes it when it is the most stalled",
       {{1, 40, 9s, {}, 40}, {2, 70, 2s, {2}, 40}}},
      {"ties: the one holding the most",
       {{1, 30, 0s, {}, 30}, {2, 60, 0s, {}, 90}, {3, 20, 0s, {2}, 50}}},
      {"as many as it takes", {{1, 10, 0s, {}, 10}, {2, 10, 1s, {}, 20}, {3, 95, 2s, {1, 2}, 95}}},
      {"one alone is let be, until another holds too",
       {{1, 500, 0s, {}, 500}, {1, 900, 1s, {}, 900}, {2, 1, 5s, {1}, 1}}},
      {"a reader keeps its answers while the non-readers go",
       {{1, 40, 0s, {}, 40},
        {2, 40, 1s, {}, 80},
        {3, 30, 10s, {1}, 70},
        {3, 10, 20s, {}, 50},
        {3, 60, 21s, {}, 100},
        {3, 80, 22s, {2}, 80},
        {3, 500, 23s, {}, 500}}},
      {"fewer bytes close nobody, even past the budget",
       {{1, 90, 0s, {}, 90}, {2, 150, 5s, {1}, 150}, {2, 120, 6s, {}, 120}}},
      {"a condemned one is not counted and is closed again",
       {{1, 60, 0s, {}, 60}, {2, 60, 1s, {1}, 60}, {1, 30, 2s, {1}, 60}, {1, 0, 3s, {}, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingAnswers waiting(kWaitingBudget);
    const async::SteadyTime start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<std::uint64_t> closed;
      for (const auto& closing : waiting.hold(step.id, step.bytes, start + step.moved, {})) {
        closed.push_back(closing.id);
      }
      EXPECT_EQ(closed, step.closed);
      EXPECT_EQ(waiting.bytes(), step.total);
    }
  }
}

// A closed connection is forgotten: its bytes leave the count, and its id would count anew.
TEST(WaitingAnswers, AClosedConnectionIsForgotten) {
  WaitingAnswers waiting(kWaitingBudget);
  const async::SteadyTime start{};
  waiting.hold(1, 60, start, {});
  waiting.hold(2, 30, start + 1s, {});
  waiting.forget(2);
  EXPECT_EQ(waiting.bytes(), 60u);
  ASSERT_EQ(waiting.hold(2, 60, start + 2s, {}).size(), 1u);
  waiting.forget(1);
  EXPECT_EQ(waiting.bytes(), 60u);
  EXPECT_TRUE(waiting.hold(1, 30, start + 3s, {}).empty());
  EXPECT_EQ(waiting.bytes(), 90u);
}

}  // namespace
}  // namespace orvane::host::ipc
