#include <gtest/gtest.h>

#include <vector>

#include "lib/wireguard/replay_window.h"

namespace wg {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayWindow, Table) {
  constexpr std::uint64_t W = ReplayWindow::kSize;
  const std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {5, true}, {5, false}, {0, false}}},
      {"reordered", {{3, true}, {1, true}, {2, true}, {0, true}, {2, false}}},
      {"gap filled later", {{100, true}, {50, true}, {99, true}, {50, false}}},
      {"at least 2048 behind", {{3000, true}, {3000 - 2048, true}, {3000 - 2047, true}}},
      {"window edge", {{W + 10, true}, {11, true}, {10, false}}},
      {"far jump clears",
       {{1, true}, {W * 3, true}, {W * 3 - 1, true}, {1, false}, {W * 3, false}}},
      {"block wrap keeps old bits",
       {{64, true}, {64 + 64 * 127, true}, {64 + 64 * 127 - 1, true}, {64, false}}},
      {"first is large", {{1u << 20, true}, {(1u << 20) - W + 1, true}, {(1u << 20) - W, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(w.may_accept(s.counter), s.accepted) << c.name << " step " << i;
      EXPECT_EQ(w.accept(s.counter), s.accepted) << c.name << " step " << i;
    }
  }
}

TEST(ReplayWindow, NoFalseRejectsUnderHeavyReordering) {
  // Every counter delivered once, shuffled inside blocks of 2048: all accepted, then all
  // refused on a second delivery.
  ReplayWindow w;
  std::vector<std::uint64_t> order;
  for (std::uint64_t base = 0; base < 20000; base += 2048) {
    for (std::uint64_t i = 0; i < 2048; ++i) order.push_back(base + (i * 1237) % 2048);
  }
  for (auto c : order) ASSERT_TRUE(w.accept(c)) << c;
  for (std::uint64_t c = 20000 - 2048; c < 20000; ++c) ASSERT_FALSE(w.accept(c)) << c;
}

}  // namespace
}  // namespace wg
