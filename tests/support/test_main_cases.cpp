// Cases whose outcomes the test main must report apart; run only by test_main_test, never as
// tests of their own.
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct SetUpFails : testing::Test {
  static void SetUpTestSuite() { FAIL() << "the suite's set-up failed"; }
};
TEST_F(SetUpFails, Case) {
  SUCCEED();
}

struct SetUpThrows : testing::Test {
  static void SetUpTestSuite() { throw std::runtime_error("the suite's set-up threw"); }
};
TEST_F(SetUpThrows, Case) {
  SUCCEED();
}

struct SkipThenTearDownFails : testing::Test {
  void TearDown() override { ADD_FAILURE() << "tear-down failed"; }
};
TEST_F(SkipThenTearDownFails, Case) {
  GTEST_SKIP() << "skipped";
}

TEST(Skips, Case) {
  GTEST_SKIP() << "needs what this machine lacks";
}
TEST(Passes, Case) {
  SUCCEED();
}
TEST(Fails, Case) {
  FAIL();
}

}  // namespace
