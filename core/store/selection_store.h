// The route-selection record (its JSON, size cap and parse rules), the atomic writer that every
// record of the selection store goes through, and the file-backed `SelectionStore` of one
// management server and tenant account.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/profile/state_namespace.h"
#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::store {

using profile::SelectionScope;
using profile::StateNamespace;
using profile::StoredSelection;

namespace selection_store {

inline constexpr std::size_t kRecordCap = 1'048'576;

// Nothing when the record is invalid: not exactly one JSON value, not an object, a repeated
// member, "deselect_all" not a boolean, "deselected" not an array of strings. Repeated ids are
// kept once; other members are ignored.
std::optional<StoredSelection> parse_selection(std::string_view text);

// {"deselected":[ids in byte-wise order],"deselect_all":false}, compact. Nothing when an id is
// not UTF-8: such a record could never be read back.
std::optional<std::string> serialize_selection(const StoredSelection& selection);
std::optional<std::string> serialize_selection(const std::set<std::string>& deselected,
                                               bool deselect_all);

// A temporary file "<path>.tmp.<pid>.<sequence>" created exclusively (0600, at most 8 names
// tried), written whole, synced, renamed over `path`, then the directory synced. A failure of
// that last sync is reported although the new record is already in place.
tl::expected<void, std::error_code> write_state_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view bytes);

}  // namespace selection_store

namespace engine_selection = virarov::model::selection_store;

// The route selection of one tuple of management authority and account id, under the namespace
// lock, never waiting longer than the bounded lock schedule.
class FileSelectionStore final : public engine_selection::SelectionStore {
 public:
  FileSelectionStore(std::filesystem::path path, std::shared_ptr<StateNamespace> state_namespace)
      : path_(std::move(path)), namespace_(std::move(state_namespace)) {}
  // The store of the scope's canonical record, sharing its namespace.
  static std::shared_ptr<FileSelectionStore> for_scope(const SelectionScope& scope);

  engine_selection::LoadResult load() override;
  engine_selection::SaveResult save(const engine_selection::PersistedSelection& selection) override;

  const std::filesystem::path& path() const { return path_; }
  // "FileSelectionStore { path: ... }".
  std::string log_form() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<StateNamespace> namespace_;
};

}  // namespace orvane::store
