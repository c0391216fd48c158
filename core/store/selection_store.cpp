/*
 * Loads and saves a route selection as a small JSON record, under a namespace lock that is waited
 * for only a bounded time. Loading goes from lock to capped read, UTF-8 check and parse; saving
 * serializes and checks the size first, then locks and replaces the file through a temporary one.
 * Both directions use the same size cap. Failures are logged here and returned as a few error
 * kinds, so a caller can tell a busy lock from a bad record or an I/O error.
 */
#include "core/store/selection_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/mgmt_client/config/exact_file.h"
#include "core/store/json_io.h"
#include "core/store/state_namespace.h"
#include "lib/files/files.h"
#include "core/store/store_log.h"

namespace orvane::store {
namespace fs = std::filesystem;

namespace selection_store {
namespace {

// Incremented once for every temporary name tried, so two threads never try the same name.
std::atomic<std::uint64_t> temp_file_sequence{0};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

// Absent members keep the defaults of `StoredSelection`, so "{}" is a valid record. One wrongly
// typed id rejects the whole record instead of being skipped.
std::optional<StoredSelection> parse_selection(std::string_view text) {
  auto parsed = json_io::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StoredSelection out;
  if (auto all = parsed->find("deselect_all"); all != parsed->end()) {
    if (!all->is_boolean()) return std::nullopt;
    out.deselect_all = all->get<bool>();
  }
  if (auto ids = parsed->find("deselected"); ids != parsed->end()) {
    if (!ids->is_array()) return std::nullopt;
    for (auto& id : *ids) {
      if (!id.is_string()) return std::nullopt;
      out.deselected.insert(std::move(id.get_ref<std::string&>()));
    }
  }
  return out;
}

std::optional<std::string> serialize_selection(const StoredSelection& selection) {
  return serialize_selection(selection.deselected, selection.deselect_all);
}

// The set's ordering makes equal selections give identical bytes: ids "b" and "a" with false
// become {"deselected":["a","b"],"deselect_all":false}.
std::optional<std::string> serialize_selection(const std::set<std::string>& deselected,
                                               bool deselect_all) {
  std::string out = "{\"deselected\":[";
  bool first = true;
  for (const auto& id : deselected) {
    if (!first) out.push_back(',');
    first = false;
    if (!json_io::append_string(out, id)) return std::nullopt;
  }
  out += deselect_all ? "],\"deselect_all\":true}" : "],\"deselect_all\":false}";
  return out;
}

// Readers of `path` see the old record or the new one, never part of either, because the bytes are
// completed under another name before the rename.
tl::expected<void, std::error_code> write_state_file_atomically(const fs::path& path,
                                                                 std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto created = files::create_directories(parent, 0700); !created) {
      // A zero code would read as success in `std::error_code`, so a failure without an errno
      // becomes EIO.
      const int err = created.error().sys_errno != 0 ? created.error().sys_errno : EIO;
      return tl::unexpected(std::error_code(err, std::generic_category()));
    }
  }
  constexpr int kAttempts = 8;
  fs::path temp;
  int fd = -1;
  std::error_code error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Relaxed order is enough, since the counter only has to hand out distinct numbers and guards
    // no other data.
    const std::uint64_t sequence = temp_file_sequence.fetch_add(1, std::memory_order_relaxed);
    // The temporary name extends the full path, which keeps it in the target's directory and so
    // lets the rename replace the record in one step.
    temp = fs::path(path.native() + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(sequence));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    error = last_error();
    // Only a name already taken is worth another try with the next sequence number. Other errors
    // would not be cured by a new name. After eight taken names the last EEXIST is returned.
    if (errno != EEXIST) return tl::unexpected(error);
  }
  if (fd < 0) return tl::unexpected(error);

  // The cause is passed in already captured, because close and unlink may overwrite errno.
  auto discard = [&](std::error_code cause) {
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(cause);
  };
  std::size_t written = 0;
  // A write may take fewer bytes than asked: if 10 of 25 are accepted, the next call starts at
  // offset 10 with 15 left.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(last_error());
    }
    // Zero progress counts as an error, otherwise the loop could spin forever.
    if (n == 0) return discard(std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  // Syncing must come before the rename, or a crash could leave the final name pointing at
  // contents that never reached the disk.
  if (::fsync(fd) != 0) return discard(last_error());
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = last_error();
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  }
  if (!parent.empty()) {
    if (const int err = mgmt_client::config::sync_parent_directory(parent); err != 0) {
      return tl::unexpected(std::error_code(err, std::generic_category()));
    }
  }
  return {};
}

}  // namespace selection_store

// Stores made from one scope share its namespace object, and with it the lock that `load` and
// `save` take. That pointer must not be null, as both use it unchecked.
std::shared_ptr<FileSelectionStore> FileSelectionStore::for_scope(const SelectionScope& scope) {
  return std::make_shared<FileSelectionStore>(state_namespace::canonical_path(scope),
                                              scope.state_namespace);
}

engine_selection::LoadResult FileSelectionStore::load() {
  using engine_selection::SelectionLoadError;
  // The guard stays in scope until return, so the read and the parsing both happen under the lock.
  auto guard = namespace_->lock_bounded();
  if (!guard) {
    if (guard.error() == profile::NamespaceLockError::Failed) {
      store_log::warn("route-selection namespace lock failed; generation will retry");
      return tl::unexpected(SelectionLoadError::Io);
    }
    store_log::warn("route-selection namespace stayed locked; generation will retry");
    return tl::unexpected(SelectionLoadError::Locked);
  }
  auto read = state_namespace::read_record_capped(path_, selection_store::kRecordCap);
  using Kind = state_namespace::CappedRead::Kind;
  switch (read.kind) {
    case Kind::Missing:
      // A missing record is a success holding an empty optional, which callers can tell apart from
      // a stored selection with nothing deselected.
      return std::optional<engine_selection::PersistedSelection>{};
    case Kind::NotRegularOrOversized:
      store_log::warn("route-selection state is not a regular file or is oversized");
      return tl::unexpected(SelectionLoadError::InvalidRecord);
    case Kind::Io:
      store_log::warn("route-selection state could not be read");
      return tl::unexpected(SelectionLoadError::Io);
    case Kind::Bytes:
      break;
  }
  if (!profile::is_utf8(read.bytes)) {
    store_log::warn("route-selection state is not UTF-8");
    return tl::unexpected(SelectionLoadError::InvalidRecord);
  }
  auto parsed = selection_store::parse_selection(read.bytes);
  if (!parsed) {
    store_log::warn("route-selection state is not a valid selection record");
    return tl::unexpected(SelectionLoadError::InvalidRecord);
  }
  return std::optional<engine_selection::PersistedSelection>(
      engine_selection::PersistedSelection{std::move(parsed->deselected), parsed->deselect_all});
}

engine_selection::SaveResult FileSelectionStore::save(
    const engine_selection::PersistedSelection& selection) {
  using engine_selection::SelectionSaveError;
  auto text = selection_store::serialize_selection(selection.deselected, selection.deselect_all);
  if (!text) {
    // An id that is not UTF-8 would make the record unreadable and end every later run.
    store_log::error("route-selection state could not be persisted");
    return tl::unexpected(SelectionSaveError::Io);
  }
  // Checked before locking, so an oversized selection leaves both the lock and the existing file
  // untouched. Exactly 1,048,576 bytes still passes.
  if (text->size() > selection_store::kRecordCap) {
    store_log::warn("route-selection state exceeds the persistence cap; keeping previous on-disk state");
    return tl::unexpected(SelectionSaveError::TooLarge);
  }
  auto guard = namespace_->lock_bounded();
  if (!guard) {
    if (guard.error() == profile::NamespaceLockError::Failed) {
      store_log::warn("route-selection namespace lock failed; state not persisted");
      return tl::unexpected(SelectionSaveError::Io);
    }
    store_log::warn("route-selection namespace stayed locked; state not persisted");
    return tl::unexpected(SelectionSaveError::Locked);
  }
  // An Io result from here does not prove that the old record is still in place: the writer also
  // fails when only the directory sync after the rename did.
  if (!selection_store::write_state_file_atomically(path_, *text)) {
    store_log::error("route-selection state could not be persisted");
    return tl::unexpected(SelectionSaveError::Io);
  }
  return {};
}

std::string FileSelectionStore::log_form() const {
  return "FileSelectionStore { path: " + path_.string() + " }";
}

}  // namespace orvane::store
