// What the profile needs of the tenant and selection store: the state namespace of a state base
// path (its lock file and process-wide lock), the selection scope, and the store's records of a
// scope behind a small interface that the store implements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/profile/orvane_error.h"
#include "core/profile/preferences.h"

namespace orvane::profile {

struct NamespaceError {
  enum class Kind { Invalid = 0, Unavailable = 1 };
  Kind kind;
  // "state base path is invalid" or "state base directory is unavailable".
  std::string_view text() const;
};

// Why `StateNamespace::lock_bounded` gave up: the namespace stayed held on every attempt, or the
// file lock call failed (its error is dropped).
enum class NamespaceLockError { StayedLocked, Failed };

// True when `text` is well-formed UTF-8 (shortest forms, no surrogates).
bool is_utf8(std::string_view text);

// The process-wide lock of a namespace path: one object per path while any holder keeps it.
std::shared_ptr<std::mutex> shared_process_lock(const std::filesystem::path& namespace_path);

class StateNamespace {
 public:
  // Creates the parent directory if missing and the lock file "<namespace>.lock" (0600). A
  // canonical base that is not UTF-8 is refused as invalid: every name derived from it is text.
  static tl::expected<std::shared_ptr<StateNamespace>, NamespaceError> open(
      const std::filesystem::path& state_base_path);

  StateNamespace(const StateNamespace&) = delete;
  StateNamespace& operator=(const StateNamespace&) = delete;
  ~StateNamespace();

  const std::filesystem::path& path() const { return path_; }

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class StateNamespace;
    Guard(std::unique_lock<std::mutex> process_lock, int fd);
    std::unique_lock<std::mutex> process_lock_;
    int fd_;
  };
  // The process-wide mutex, then an exclusive advisory lock on the lock file.
  tl::expected<Guard, NamespaceError> lock();
  // At most 20 attempts, 10 ms apart, each taking neither lock when either is held: the callers
  // are session tasks that must not wait behind a long migration or reset.
  tl::expected<Guard, NamespaceLockError> lock_bounded();

 private:
  StateNamespace(std::filesystem::path path, int fd, std::shared_ptr<std::mutex> process_lock);

  // False (with the descriptor moved to the file now at the lock's path) when the lock file was
  // replaced since it was opened. Called with the process lock held.
  bool still_current();

  std::filesystem::path path_;
  int fd_;
  std::shared_ptr<std::mutex> process_lock_;
};

struct SelectionScope {
  std::shared_ptr<StateNamespace> state_namespace;
  std::string management_authority;
  std::string account_id;  // empty when no account is selected

  static SelectionScope make(std::shared_ptr<StateNamespace> ns, std::string authority,
                             std::string account_id) {
    return {std::move(ns), std::move(authority), std::move(account_id)};
  }
};

struct SelectionSummary {
  std::uint32_t deselected_count = 0;
  bool deselect_all = false;
  friend bool operator==(const SelectionSummary&, const SelectionSummary&) = default;
};

struct SelectionMigrationCandidate {
  std::string candidate_id;
  SelectionSummary summary;
  friend bool operator==(const SelectionMigrationCandidate&,
                         const SelectionMigrationCandidate&) = default;
};

enum class SelectionMigrationStatus { Ready, AttributionRequired, Conflict, InvalidData };
enum class SelectionRecordState { Absent, Valid, Invalid };
enum class SelectionMigrationChoiceKind { KeepCanonical, ImportLegacy, ResetToDeselectAll };

struct SelectionMigrationChoice {
  SelectionMigrationChoiceKind kind = SelectionMigrationChoiceKind::KeepCanonical;
  std::string candidate_id;  // ImportLegacy only
};

struct SelectionMigrationInspection {
  std::string inspection_id;
  std::string management_authority;
  std::string account_id;
  SelectionMigrationStatus status = SelectionMigrationStatus::Ready;
  SelectionRecordState canonical = SelectionRecordState::Absent;
  std::optional<SelectionSummary> canonical_summary;
  std::vector<SelectionMigrationCandidate> candidates;
  std::uint32_t invalid_artifact_count = 0;
  std::vector<SelectionMigrationChoiceKind> permitted_choices;
};

// A route selection as its record holds it: the ids in byte-wise order, no duplicates.
struct StoredSelection {
  std::set<std::string> deselected;
  bool deselect_all = false;
  friend bool operator==(const StoredSelection&, const StoredSelection&) = default;
};

// The store's assessment of a scope's selection records.
struct Assessment {
  struct Record {
    std::uint64_t deselected_count = 0;
    bool deselect_all = false;
  };
  struct Legacy {
    std::string name;
    Record record;
  };
  struct Migration {
    bool committed = false;  // otherwise a repair is pending
    std::string inspection_id;
  };

  SelectionMigrationStatus status = SelectionMigrationStatus::Ready;
  SelectionRecordState canonical = SelectionRecordState::Absent;
  Record canonical_record;  // meaningful when `canonical` is Valid
  std::optional<Legacy> legacy;
  std::uint64_t invalid_artifact_count = 0;
  std::vector<SelectionMigrationChoiceKind> permitted_choices;
  std::optional<Migration> migration;

  // What the ids and the choices are computed from, as read once by the assessment: the digests
  // of the canonical, legacy and migration records (empty when absent), the legacy record's
  // state, the selections, and the paths of the invalid records.
  std::string canonical_digest;
  std::string legacy_digest;
  std::string migration_digest;
  SelectionRecordState legacy_state = SelectionRecordState::Absent;
  std::optional<StoredSelection> canonical_selection;
  std::optional<StoredSelection> candidate;  // present exactly when `legacy` is
  std::vector<std::filesystem::path> invalid_artifacts;
};

// The tenant and selection store's records; every call runs with the scope's namespace locked.
class SelectionRecords {
 public:
  virtual ~SelectionRecords() = default;
  virtual tl::expected<void, StorageMigrationReason> complete_pending_repair(
      const SelectionScope& scope) = 0;
  virtual tl::expected<Assessment, StorageMigrationReason> assess(const SelectionScope& scope) = 0;
  virtual std::string inspection_id(const Assessment& assessment, const SelectionScope& scope,
                                    const ConnectionDigest& fingerprint) = 0;
  // The id of the offered candidate. Stores that fill the assessment's digests override the
  // assessment form; the name form stays for stores that identify a candidate by name alone.
  virtual std::string candidate_id(std::string_view legacy_name, const SelectionScope& scope) {
    (void)legacy_name;
    (void)scope;
    return {};
  }
  virtual std::string candidate_id_of(const Assessment& assessment, const SelectionScope& scope) {
    return assessment.legacy ? candidate_id(assessment.legacy->name, scope) : std::string();
  }
  virtual tl::expected<void, StorageMigrationReason> apply_choice(
      const SelectionScope& scope, const Assessment& assessment, std::string_view inspection_id,
      const SelectionMigrationChoice& choice) = 0;
  // The client's admission gate: a Ready scope whose valid canonical record meets an unclaimed
  // legacy candidate records that attribution once, as a committed migration record.
  virtual tl::expected<void, StorageMigrationReason> commit_attribution(
      const SelectionScope& scope, const Assessment& assessment, std::string_view inspection_id) {
    (void)scope;
    (void)assessment;
    (void)inspection_id;
    return tl::unexpected(StorageMigrationReason::IoFailure);
  }
};

}  // namespace orvane::profile
