/*
 * Checks the two simple selection stores and the texts of their errors and records. A load has two
 * layers, an outer result that tells whether reading worked and an inner optional that tells
 * whether a selection was stored, so an empty store is a success without a value. The log forms
 * give counts and flags, never route ids.
 */
#include <gtest/gtest.h>

#include "core/virarov/engine/selection_store/selection_store.h"

namespace orvane::virarov::selection_store {
namespace {

TEST(SelectionStoreTest, NoopLoadsNothingAndRefusesToSave) {
  NoopSelectionStore store;
  const auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  // The arrow reaches through the outer result to the optional, so this says nothing is stored,
  // not that loading failed.
  EXPECT_FALSE(loaded->has_value());
  // Saving is refused with an error, so a caller can tell that the choice will not outlive the
  // session.
  const auto saved = store.save(PersistedSelection{{"a"}, false});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(message(saved.error()), "route-selection storage is not configured");
}

TEST(SelectionStoreTest, InMemorySaveReplacesCompletely) {
  InMemorySelectionStore store;
  EXPECT_FALSE(store.load()->has_value());
  EXPECT_EQ(log_form(store), "InMemorySelectionStore { selection_present: false }");

  // Differs from the second selection in both fields, so a save that merged the two would be
  // noticed.
  const PersistedSelection first{{"net-a", "net-b"}, false};
  ASSERT_TRUE(store.save(first).has_value());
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

TEST(SelectionStoreTest, TextsAndLogForms) {
  const std::pair<SelectionLoadError, std::string_view> loads[] = {
      {SelectionLoadError::Locked, "route-selection storage stayed locked"},
      {SelectionLoadError::Io, "route-selection storage could not be read"},
      {SelectionLoadError::InvalidRecord, "route-selection storage is not a valid selection record"},
  };
  // Load errors are checked through the formatter as well as through message, and both must give
  // the same text.
  for (const auto& [error, text] : loads) {
    EXPECT_EQ(message(error), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  const std::pair<SelectionSaveError, std::string_view> saves[] = {
      {SelectionSaveError::Locked, "route-selection storage stayed locked"},
      {SelectionSaveError::Io, "route-selection storage could not be written"},
      {SelectionSaveError::TooLarge, "route-selection state exceeds the persistence cap"},
      {SelectionSaveError::NotConfigured, "route-selection storage is not configured"},
  };
  for (const auto& [error, text] : saves) EXPECT_EQ(message(error), text);

  const PersistedSelection selection{{"secret-route-1", "secret-route-2"}, false};
  // The two ids appear only as deselected_count: 2.
  EXPECT_EQ(log_form(selection), "PersistedSelection { deselected_count: 2, deselect_all: false }");
  EXPECT_EQ(log_form(SelectionReceipt{SelectionSaveError::Io, 3}),
            "SelectionReceipt { persisted: false, unrecognized_ids: 3 }");
  // persisted is worked out from the missing save error; there is no separate flag to keep in
  // step.
  EXPECT_TRUE((SelectionReceipt{std::nullopt, 0}).persisted());
}

}  // namespace
}  // namespace orvane::virarov::selection_store
