// The selection records of one tuple (management authority and account id) beside the state
// base path: the capped no-follow reader, the migration record, the assessment that decides
// whether the tuple's durable selection may be used, the user's choices and the repair of damaged
// records. Every operation here runs with the namespace lock held by its caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/profile/orvane_error.h"
#include "core/profile/preferences.h"
#include "core/profile/state_namespace.h"

namespace orvane::store {

using profile::Assessment;
using profile::ConnectionDigest;
using profile::SelectionMigrationChoice;
using profile::SelectionMigrationChoiceKind;
using profile::SelectionMigrationStatus;
using profile::SelectionRecordState;
using profile::SelectionScope;
using profile::StorageMigrationReason;
using profile::StoredSelection;

namespace state_namespace {

inline constexpr std::size_t kMigrationRecordCap = 65'536;

struct CappedRead {
  enum class Kind { Missing, NotRegularOrOversized, Io, Bytes };
  Kind kind = Kind::Missing;
  std::string bytes;  // the whole file, for `Bytes`
};

// Never follows a symbolic link and never reads more than `cap` + 1 bytes. A name too long to
// exist reads as missing.
CappedRead read_record_capped(const std::filesystem::path& path, std::size_t cap);

// SHA-256 over the parts, each framed by its length, as 64 lowercase hex digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

std::filesystem::path canonical_path(const SelectionScope& scope);
std::filesystem::path record_path(const SelectionScope& scope);
std::filesystem::path legacy_path(const SelectionScope& scope);
std::string legacy_file_name(const SelectionScope& scope);

struct RecordContents {
  std::string digest;  // empty when absent
  SelectionRecordState state = SelectionRecordState::Absent;
  std::optional<StoredSelection> selection;  // when valid
};
tl::expected<RecordContents, StorageMigrationReason> read_selection_record(
    const std::filesystem::path& path);

enum class MigrationPhase { Committed, RepairPending };

struct ArchiveEntry {
  std::string from;
  std::string to;
  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

struct MigrationSource {
  std::string name;
  std::string digest;
  friend bool operator==(const MigrationSource&, const MigrationSource&) = default;
};

struct MigrationRecord {
  std::string inspection_id;
  std::vector<ArchiveEntry> archives;
  std::optional<MigrationSource> source;
  MigrationPhase phase = MigrationPhase::Committed;
  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

// Archive names are single names in the base's directory: an entry naming anything else makes
// the record unparseable, so that a planted record can never move a file elsewhere.
std::optional<MigrationRecord> parse_migration_record(std::string_view text);
std::optional<std::string> serialize_migration_record(const MigrationRecord& record);

struct MigrationRead {
  std::optional<MigrationRecord> record;
  std::string digest;  // empty when absent
};
tl::expected<MigrationRead, StorageMigrationReason> read_migration_record(
    const std::filesystem::path& path);
tl::expected<void, StorageMigrationReason> write_migration_record(
    const std::filesystem::path& path, const MigrationRecord& record);

// Reads the three records and decides; writes nothing.
tl::expected<Assessment, StorageMigrationReason> assess(const SelectionScope& scope);
// 32 hex digits naming the offered candidate; empty without one.
std::string candidate_id(const Assessment& assessment, const SelectionScope& scope);
std::string inspection_id(const Assessment& assessment, const SelectionScope& scope,
                          const ConnectionDigest& fingerprint);

std::string archive_name(const std::filesystem::path& record_path, std::string_view seed);
// A vanished source or an existing target is success: an archive is never overwritten.
tl::expected<void, StorageMigrationReason> rename_artifact(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

tl::expected<void, StorageMigrationReason> apply_choice(const SelectionScope& scope,
                                                        const Assessment& assessment,
                                                        std::string_view inspection_id,
                                                        const SelectionMigrationChoice& choice);
tl::expected<void, StorageMigrationReason> complete_pending_repair(const SelectionScope& scope);

// The admission gate's attribution: when the assessment is Ready with a valid canonical record, an
// unclaimed candidate and no migration record file, writes a committed record naming the legacy
// record as its source; otherwise writes nothing.
tl::expected<void, StorageMigrationReason> commit_attribution(const SelectionScope& scope,
                                                              const Assessment& assessment,
                                                              std::string_view inspection_id);

}  // namespace state_namespace

// The store's records as the profile and the client's admission gate reach them.
class FileSelectionRecords final : public profile::SelectionRecords {
 public:
  tl::expected<void, StorageMigrationReason> complete_pending_repair(
      const SelectionScope& scope) override;
  tl::expected<Assessment, StorageMigrationReason> assess(const SelectionScope& scope) override;
  std::string inspection_id(const Assessment& assessment, const SelectionScope& scope,
                            const ConnectionDigest& fingerprint) override;
  std::string candidate_id_of(const Assessment& assessment, const SelectionScope& scope) override;
  tl::expected<void, StorageMigrationReason> apply_choice(
      const SelectionScope& scope, const Assessment& assessment, std::string_view inspection_id,
      const SelectionMigrationChoice& choice) override;
  tl::expected<void, StorageMigrationReason> commit_attribution(
      const SelectionScope& scope, const Assessment& assessment,
      std::string_view inspection_id) override;
};

}  // namespace orvane::store
