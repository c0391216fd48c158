#include "core/client/object_ref.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Counter {
  explicit Counter(int* destroyed) : destroyed(destroyed) {}
  ~Counter() { ++*destroyed; }
  int* destroyed;
};
struct Other {};

}  // namespace

template <>
const ObjectKind& object_kind<Counter>() {
  static const ObjectKind kind{"Counter"};
  return kind;
}
template <>
const ObjectKind& object_kind<Other>() {
  static const ObjectKind kind{"Other"};
  return kind;
}

namespace {

TEST(ObjectHandle, CloneReturnsTheSameEvenHandleAndTheLastFreeDestroys) {
  int destroyed = 0;
  const std::uint64_t handle = make_object<Counter>(&destroyed).into_handle();
  EXPECT_EQ(handle % 2, 0u);
  ASSERT_TRUE(clone_handle<Counter>(handle).has_value());
  ASSERT_TRUE(free_handle<Counter>(handle).has_value());
  EXPECT_EQ(destroyed, 0);
  ASSERT_TRUE(free_handle<Counter>(handle).has_value());
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectHandle, StaleAndForeignHandlesAreRefusedWithoutDereferencing) {
  int destroyed = 0;
  const std::uint64_t handle = make_object<Counter>(&destroyed).into_handle();
  EXPECT_EQ(adopt_handle<Other>(handle).error(), HandleError::WrongKind);
  ASSERT_TRUE(free_handle<Counter>(handle).has_value());
  const std::vector<std::uint64_t> bad{handle, 0, 1, 0x1000, ~0ull};
  for (auto h : bad) {
    EXPECT_FALSE(clone_handle<Counter>(h).has_value()) << h;
    EXPECT_FALSE(free_handle<Counter>(h).has_value()) << h;
    EXPECT_FALSE(adopt_handle<Counter>(h).has_value()) << h;
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectHandle, CoreReferencesKeepTheObjectAfterTheHostFreesItsHandle) {
  int destroyed = 0;
  auto ref = make_object<Counter>(&destroyed);
  const std::uint64_t handle = ref.new_handle();
  ASSERT_TRUE(free_handle<Counter>(handle).has_value());
  EXPECT_EQ(destroyed, 0);
  ref = {};
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace orvane
