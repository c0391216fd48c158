/*
 * Checks the life of counted objects that leave the core as 64-bit handles. The tests make an
 * object, pass its handle through clone, adopt or free, and read a plain int that the object's
 * destructor raises, so the moment of destruction shows. Handles that are stale, of another kind
 * or made up must come back as errors.
 */
#include "core/base/object_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

// The int must outlive the object, since the destructor writes through the pointer. It is not
// atomic, so a test with threads reads it after joining them.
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
  // The clone makes two references under one number: the first free leaves one, so destroyed stays
  // 0, and the second free takes it to 1.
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
  // Succeeds because the refused adopt above left the object's one reference in place.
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
  // Drops the core's own reference, the last one left once the handle's was freed.
  ref = {};
  EXPECT_EQ(destroyed, 1);
}

// A host that frees one reference twice at once: one free wins, the other finds the handle
// stale, and the object is destroyed exactly once.
TEST(ObjectHandle, RacingFreesOfTheLastReferenceDestroyOnce) {
  for (int i = 0; i < 2000; ++i) {
    int destroyed = 0;
    const std::uint64_t handle = make_object<Counter>(&destroyed).into_handle();
    std::atomic<int> ok{0};
    std::atomic<int> ready{0};
    auto free_once = [&] {
      // Both threads reach the free together, so that their checks overlap.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      if (free_handle<Counter>(handle)) ok.fetch_add(1);
    };
    std::thread a(free_once);
    std::thread b(free_once);
    a.join();
    b.join();
    ASSERT_EQ(ok.load(), 1) << i;
    ASSERT_EQ(destroyed, 1) << i;
  }
}

}  // namespace
}  // namespace orvane
