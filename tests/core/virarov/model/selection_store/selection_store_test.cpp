/*
 * Tests two stores for the persisted route selection, one that keeps nothing and one that holds a
 * single selection in memory. Loading gives a nested result: the outer level says whether the load
 * worked, the inner one whether a selection exists.
 */
#include <gtest/gtest.h>

#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::virarov::model::selection_store {
namespace {

TEST(SelectionStoreTest, NoopLoadsNothingAndRefusesToSave) {
  NoopSelectionStore store;
  const auto loaded = store.load();
  // Having nothing stored is a successful load with an empty value, not an error; saving, in
  // contrast, fails with a message.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  const auto saved = store.save(PersistedSelection{{"a"}, false});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(message(saved.error()), "route-selection storage is not configured");
}

TEST(SelectionStoreTest, InMemorySaveReplacesCompletely) {
  InMemorySelectionStore store;
  EXPECT_FALSE(store.load()->has_value());
  EXPECT_EQ(log_form(store), "InMemorySelectionStore { selection_present: false }");

  const PersistedSelection first{{"net-a", "net-b"}, false};
  ASSERT_TRUE(store.save(first).has_value());
  // The second save below must replace this value entirely, leaving neither of its two ids behind.
  EXPECT_EQ(store.load()->value(), first);

  // All switched off with an empty set is a selection of its own, not the absence of one.
  const PersistedSelection second{{}, true};
  ASSERT_TRUE(store.save(second).has_value());
  const auto loaded = store.load();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(loaded->value(), second);
  EXPECT_TRUE(loaded->value().deselected.empty());
  EXPECT_EQ(log_form(store), "InMemorySelectionStore { selection_present: true }");
}

// A selection's log form counts the routes; it never names one.
TEST(SelectionStoreTest, LogFormsCountButNeverNameRoutes) {
  const PersistedSelection selection{{"secret-route-1", "secret-route-2"}, false};
  EXPECT_EQ(log_form(selection), "PersistedSelection { deselected_count: 2, deselect_all: false }");
  EXPECT_EQ(log_form(selection).find("secret"), std::string::npos);
  // A receipt counts as persisted when it has no error; the number of unrecognised ids has no say.
  EXPECT_FALSE((SelectionReceipt{SelectionSaveError::Io, 3}).persisted());
  EXPECT_TRUE((SelectionReceipt{std::nullopt, 0}).persisted());
}

}  // namespace
}  // namespace orvane::virarov::model::selection_store
