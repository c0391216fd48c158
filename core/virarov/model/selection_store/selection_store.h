// Where the user's route selection survives restarts. The engine only knows this interface; the
// core facade installs a file-backed store, and the two small stores here are the engine's
// default (not configured) and a store kept in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model::selection_store {

// The routes the user switched off; `deselect_all` switches off everything whatever the set holds.
struct PersistedSelection {
  std::set<std::string> deselected;
  bool deselect_all = false;
  friend bool operator==(const PersistedSelection&, const PersistedSelection&) = default;
};
std::string log_form(const PersistedSelection& value);

enum class SelectionLoadError : std::uint8_t { Locked, Io, InvalidRecord };
std::string_view message(SelectionLoadError error);
std::string log_form(SelectionLoadError error);

enum class SelectionSaveError : std::uint8_t { Locked, Io, TooLarge, NotConfigured };
std::string_view message(SelectionSaveError error);
std::string log_form(SelectionSaveError error);

// The outcome of an applied route selection as its caller receives it.
struct SelectionReceipt {
  // Absent when the selection was persisted.
  std::optional<SelectionSaveError> save_error;
  std::uint32_t unrecognized_ids = 0;

  bool persisted() const { return !save_error.has_value(); }
  friend bool operator==(const SelectionReceipt&, const SelectionReceipt&) = default;
};
std::string log_form(const SelectionReceipt& value);

using LoadResult = tl::expected<std::optional<PersistedSelection>, SelectionLoadError>;
using SaveResult = tl::expected<void, SelectionSaveError>;

// Shared by the session runner's task and the engine actor's task; implementations are safe to
// call from any thread.
class SelectionStore {
 public:
  virtual ~SelectionStore() = default;
  // No selection when nothing is stored yet.
  virtual LoadResult load() = 0;
  virtual SaveResult save(const PersistedSelection& selection) = 0;
};

// The engine's store until a real one is installed: nothing to load, and every save fails, so a
// selection applied meanwhile is reported as not persisted.
class NoopSelectionStore final : public SelectionStore {
 public:
  LoadResult load() override { return std::optional<PersistedSelection>{}; }
  SaveResult save(const PersistedSelection&) override {
    return tl::unexpected(SelectionSaveError::NotConfigured);
  }
};
std::string log_form(const NoopSelectionStore& value);

// Neither operation fails: a save replaces the stored selection completely.
class InMemorySelectionStore final : public SelectionStore {
 public:
  LoadResult load() override;
  SaveResult save(const PersistedSelection& selection) override;

  // Only tries the lock: "<locked>" in place of the flag while another thread holds it.
  std::string log_form() const;

 private:
  mutable std::mutex lock_;
  std::optional<PersistedSelection> stored_;
};
inline std::string log_form(const InMemorySelectionStore& value) { return value.log_form(); }

}  // namespace orvane::virarov::model::selection_store
