#include "host/ipc/waiting_answers.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWaitingBudget = 100;
constexpr auto kUnreadLimit = 30s;

// One connection telling the count what it holds, at `now`, its first owed frame waiting since
// `owed` (both counted from the start); whom that closes, and what the count holds after.
struct Step {
  std::uint64_t id;
  std::size_t bytes;
  std::chrono::seconds owed;
  std::vector<std::uint64_t> closed;
  std::size_t total;
  bool setup_user = false;
  std::optional<std::chrono::seconds> now = std::nullopt;  // `owed` when not given
};

// Past the budget, connections are closed, the one whose owed answers have waited the longest
// first (ties: the one holding the most), until the count is within it. A reader takes whole
// answers again and again, so the others beside it go first; root's or a setup user's alone is let
// be only while its owed answers have waited less than the unread limit, and a member's alone
// never past the budget. Root's and the setup users' are never
// closed for another user's, and for theirs the other users' go first. A condemned connection
// counts no more and is closed again by any answer it is given later.
TEST(WaitingAnswers, PastTheBudgetThoseWaitedLongestAreClosed) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"within the budget",
       {{1, 40, 0s, {}, 40}, {2, 60, 1s, {}, 100}, {1, 10, 2s, {}, 70}, {1, 0, 3s, {}, 60}}},
      {"the longest waited goes", {{1, 40, 0s, {}, 40}, {2, 40, 5s, {}, 80}, {3, 40, 3s, {1}, 80}}},
      {"the one that passes it when it waited the longest",
       {{1, 40, 9s, {}, 40}, {2, 70, 2s, {2}, 40}}},
      {"ties: the one holding the most",
       {{1, 30, 0s, {}, 30}, {2, 60, 0s, {}, 90}, {3, 20, 0s, {2}, 50}}},
      {"as many as it takes", {{1, 10, 0s, {}, 10}, {2, 10, 1s, {}, 20}, {3, 95, 2s, {1, 2}, 95}}},
      {"a setup user alone is let be while it takes whole answers, until another holds too",
       {{1, 500, 0s, {}, 500, true},
        {1, 900, 20s, {}, 900, true, 40s},
        {2, 1, 45s, {2}, 900},
        {3, 1, 46s, {1}, 1, true}}},
      {"a setup user alone whose answers waited the unread limit counts like any other",
       {{1, 500, 0s, {}, 500, true},
        {1, 600, 0s, {}, 600, true, 29s},
        {1, 700, 0s, {1}, 0, true, 30s}}},
      // One taking a whole answer now and then would keep all it has in flight waiting for ever.
      {"a member alone is held to the budget however lately it took an answer",
       {{1, 100, 0s, {}, 100}, {1, 101, 29s, {1}, 0, false, 29s}, {2, 500, 30s, {2}, 0}}},
      {"a reader keeps its answers while the non-readers go",
       {{1, 40, 0s, {}, 40},
        {2, 40, 1s, {}, 80},
        {3, 30, 10s, {1}, 70},
        {3, 10, 20s, {}, 50},
        {3, 60, 21s, {}, 100},
        {3, 80, 22s, {2}, 80},
        {3, 100, 23s, {}, 100}}},
      {"fewer bytes close nobody, even past the budget",
       {{1, 90, 0s, {}, 90}, {2, 150, 5s, {1}, 150, true}, {2, 120, 6s, {}, 120, true}}},
      {"a condemned one is not counted and is closed again",
       {{1, 60, 0s, {}, 60}, {2, 60, 1s, {1}, 60}, {1, 30, 2s, {1}, 60}, {1, 0, 3s, {}, 60}}},
      {"a setup user that paused is not closed for a member that never read",
       {{1, 60, 0s, {}, 60, true}, {2, 30, 5s, {}, 90}, {2, 50, 5s, {2}, 60}}},
      {"a member is closed for its own answers though it alone is a member",
       {{1, 90, 0s, {}, 90, true}, {2, 20, 0s, {2}, 90}}},
      {"for a setup user, members go first, however recent",
       {{1, 30, 9s, {}, 30}, {2, 40, 0s, {}, 70, true}, {3, 40, 5s, {1}, 80, true}}},
      {"then the setup users, the longest waited first",
       {{1, 30, 0s, {}, 30, true}, {2, 40, 2s, {}, 70, true}, {3, 70, 5s, {1, 2}, 70, true}}},
      {"a member's answers close no one of a setup user, even when only they are over",
       {{1, 150, 0s, {}, 150, true}, {2, 10, 1s, {2}, 150}, {3, 5, 2s, {3}, 150}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingAnswers waiting(kWaitingBudget, kUnreadLimit);
    const async::SteadyTime start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<std::uint64_t> closed;
      const WaitingAnswers::Holding holding{step.bytes, start + step.owed, step.setup_user};
      for (const auto& closing :
           waiting.hold(step.id, holding, start + step.now.value_or(step.owed), {})) {
        closed.push_back(closing.id);
      }
      EXPECT_EQ(closed, step.closed);
      EXPECT_EQ(waiting.bytes(), step.total);
    }
  }
}

// A closed connection is forgotten: its bytes leave the count, and its id would count anew.
TEST(WaitingAnswers, AClosedConnectionIsForgotten) {
  WaitingAnswers waiting(kWaitingBudget, kUnreadLimit);
  const async::SteadyTime start{};
  auto hold = [&](std::uint64_t id, std::size_t bytes, std::chrono::seconds at) {
    return waiting.hold(id, {bytes, start + at, false}, start + at, {});
  };
  hold(1, 60, 0s);
  hold(2, 30, 1s);
  waiting.forget(2);
  EXPECT_EQ(waiting.bytes(), 60u);
  ASSERT_EQ(hold(2, 60, 2s).size(), 1u);
  waiting.forget(1);
  EXPECT_EQ(waiting.bytes(), 60u);
  EXPECT_TRUE(hold(1, 30, 3s).empty());
  EXPECT_EQ(waiting.bytes(), 90u);
}

}  // namespace
}  // namespace orvane::host::ipc
