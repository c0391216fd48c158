/*
 * Gives the log and message texts for route selections, their load and save errors and the receipt
 * of an applied selection, and implements the store that keeps one selection in memory. The log
 * forms carry a count or flags, so no route id reaches a log through them. In the store, load and
 * save wait for the same mutex and hand over copies, while log_form only tries it.
 */
#include "core/virarov/model/selection_store/selection_store.h"

#include <utility>

namespace orvane::virarov::model::selection_store {

std::string log_form(const PersistedSelection& v) {
  return LogForm("PersistedSelection")
      .count("deselected_count", v.deselected.size())
      .flag("deselect_all", v.deselect_all)
      .finish();
}

std::string_view message(SelectionLoadError error) {
  switch (error) {
    case SelectionLoadError::Locked:
      return "route-selection storage stayed locked";
    case SelectionLoadError::Io:
      return "route-selection storage could not be read";
    case SelectionLoadError::InvalidRecord:
      return "route-selection storage is not a valid selection record";
  }
  // Reached only when the value is none of the enumerators; it then reads like an Io failure.
  return "route-selection storage could not be read";
}

std::string log_form(SelectionLoadError error) { return std::string(message(error)); }

std::string_view message(SelectionSaveError error) {
  switch (error) {
    case SelectionSaveError::Locked:
      return "route-selection storage stayed locked";
    case SelectionSaveError::Io:
      return "route-selection storage could not be written";
    case SelectionSaveError::TooLarge:
      return "route-selection state exceeds the persistence cap";
    case SelectionSaveError::NotConfigured:
      return "route-selection storage is not configured";
  }
  return "route-selection storage could not be written";
}

std::string log_form(SelectionSaveError error) { return std::string(message(error)); }

std::string log_form(const SelectionReceipt& v) {
  return LogForm("SelectionReceipt")
      .flag("persisted", v.persisted())
      .number("unrecognized_ids", v.unrecognized_ids)
      .finish();
}

std::string log_form(const NoopSelectionStore&) { return "NoopSelectionStore"; }

LoadResult InMemorySelectionStore::load() {
  const std::lock_guard guard(lock_);
  // The returned copy is made while the guard still holds the lock, so a concurrent save cannot
  // change it halfway.
  return stored_;
}

SaveResult InMemorySelectionStore::save(const PersistedSelection& selection) {
  // Copy before locking: the swap under the lock cannot throw, so the stored value is never
  // left half-replaced.
  std::optional<PersistedSelection> copy(selection);
  const std::lock_guard guard(lock_);
  // `copy` now holds the previous selection. Being declared before the guard, it is destroyed
  // after the unlock, which keeps that work outside the lock.
  stored_.swap(copy);
  return {};
}

std::string InMemorySelectionStore::log_form() const {
  std::unique_lock guard(lock_, std::try_to_lock);
  LogForm form("InMemorySelectionStore");
  if (!guard.owns_lock()) return form.raw("selection_present", "<locked>").finish();
  return form.flag("selection_present", stored_.has_value()).finish();
}

}  // namespace orvane::virarov::model::selection_store
