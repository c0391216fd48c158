/*
 * Settles which stored selection a management authority and account may use when a legacy record,
 * whose name comes from the account id alone, may exist besides the tuple's own. Files come in
 * through read_record_capped and are digested and parsed; assess folds the canonical, legacy and
 * migration records into one Assessment with a status and permitted choices. inspection_id and
 * candidate_id hash that Assessment, so that an answer can be tied to what was on disk.
 * apply_choice then writes, putting the Committed migration record last; a reset first writes a
 * RepairPending record, which complete_pending_repair can resume after an interruption. Nothing is
 * kept in memory between calls: the files are the only shared state.
 */
#include "core/store/state_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/mgmt_client/config/exact_file.h"
#include "core/store/digest.h"
#include "core/store/json_io.h"
#include "core/store/selection_path.h"
#include "core/store/selection_store.h"
#include "core/store/store_log.h"

namespace orvane::store::state_namespace {
namespace fs = std::filesystem;
using json_io::Json;
using Reason = StorageMigrationReason;

namespace {

// The phase strings are the on-disk form, used by both the parser and the serializer. With a
// changed spelling, records already written would no longer parse.
constexpr std::string_view kPhaseCommitted = "committed";
constexpr std::string_view kPhaseRepairPending = "repair_pending";

tl::unexpected<Reason> io_failure() {
  return tl::unexpected(Reason::IoFailure);
}

// The returned text is hashed into inspection_id, so respelling a name changes the ids of
// unchanged records. A value outside the enum falls through to "Invalid".
std::string_view state_name(SelectionRecordState state) {
  switch (state) {
    case SelectionRecordState::Absent: return "Absent";
    case SelectionRecordState::Valid: return "Valid";
    case SelectionRecordState::Invalid: return "Invalid";
  }
  return "Invalid";
}

// Hashed into inspection_id like the state names, so these spellings have to stay stable too.
std::string_view status_name(SelectionMigrationStatus status) {
  switch (status) {
    case SelectionMigrationStatus::Ready: return "Ready";
    case SelectionMigrationStatus::AttributionRequired: return "AttributionRequired";
    case SelectionMigrationStatus::Conflict: return "Conflict";
    case SelectionMigrationStatus::InvalidData: return "InvalidData";
  }
  return "InvalidData";
}

Assessment::Record summary_of(const StoredSelection& selection) {
  return {selection.deselected.size(), selection.deselect_all};
}

std::string base_name(const SelectionScope& scope) {
  return scope.state_namespace->path().filename().native();
}

fs::path base_directory(const SelectionScope& scope) {
  return scope.state_namespace->path().parent_path();
}

// The endpoint part of the scope's own family, in the form its names take.
std::string own_endpoint(const SelectionScope& scope) {
  // Builds this scope's own migration file name and splits it again, so that the endpoint has the
  // same form as those legacy_claimed takes from directory entries and the two can be compared
  // directly.
  const std::string stem =
      selection_path::scoped_stem(base_name(scope), scope.management_authority, scope.account_id);
  const std::string name = stem + std::string(selection_path::kMigrationTail);
  const std::string base = base_name(scope);
  auto split = selection_path::split_scoped_name(name, base, scope.account_id,
                                                 selection_path::kMigrationTail);
  return split ? std::string(split->endpoint) : std::string();
}

// The NUL check matters because a JSON string may contain one: "a", NUL, "b" would pass the other
// tests, yet a system call taking a C string would see only "a".
bool is_single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The pointer refers into the object and is valid only while that object lives. A key that is
// present with a JSON null gives a non-null pointer, so callers who accept null must test for it.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const Json* value) {
  return value != nullptr && value->is_string();
}

// Whether another management server's migration record of the same account names this scope's
// legacy record as its source.
tl::expected<bool, Reason> legacy_claimed(const SelectionScope& scope) {
  const fs::path dir = base_directory(scope);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Without a base directory there can be no other server's record, so this is a plain "not
    // claimed" and not an error.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return io_failure();
  }
  const std::string name = base_name(scope);
  const std::string own = own_endpoint(scope);
  const std::string legacy = legacy_file_name(scope);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_failure();
    const std::string entry = it->path().filename().native();
    auto split = selection_path::split_scoped_name(entry, name, scope.account_id,
                                                   selection_path::kMigrationTail);
    // The scope's own migration record also names the legacy file as its source after an import.
    // Counting it would make the scope's own claim hide its own candidate.
    if (!split || split->endpoint == own) continue;
    auto read = read_migration_record(it->path());
    // A read error ends the scan, since the unread record might hold the claim. A record that is
    // merely unparseable comes back without contents and counts as no claim.
    if (!read) return tl::unexpected(read.error());
    // Only the name is compared, not the digest, so a claim still holds after the legacy file's
    // bytes have changed.
    if (read->record && read->record->source && read->record->source->name == legacy) return true;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run. Without this test, a half-read directory would be reported as
  // unclaimed.
  if (ec) return io_failure();
  return false;
}

tl::expected<void, Reason> write_selection(const fs::path& path, const StoredSelection& selection) {
  auto text = selection_store::serialize_selection(selection);
  if (!text) return io_failure();
  if (!selection_store::write_state_file_atomically(path, *text)) return io_failure();
  return {};
}

// Ties the tuple to the legacy file and to the digest seen at assessment. The source name is what
// legacy_claimed finds when it runs for another server with the same account.
MigrationRecord committed_with_source(const SelectionScope& scope, const Assessment& assessment,
                                      std::string_view inspection_id) {
  MigrationRecord record;
  record.inspection_id = std::string(inspection_id);
  record.source = MigrationSource{legacy_file_name(scope), assessment.legacy_digest};
  record.phase = MigrationPhase::Committed;
  return record;
}

}  // namespace

CappedRead read_record_capped(const fs::path& path, std::size_t cap) {
  using Kind = CappedRead::Kind;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENAMETOOLONG counts as missing because no file can exist under such a name, so the caller
    // sees an absent record and not an I/O failure.
    return {errno == ENOENT || errno == ENAMETOOLONG ? Kind::Missing : Kind::Io, {}};
  }
  // lstat describes a symbolic link itself, so a link is refused here as not regular. A file of
  // exactly `cap` bytes is accepted.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
    return {Kind::NotRegularOrOversized, {}};
  }
  // The path may have changed since lstat. O_NOFOLLOW makes the open fail on a link put there
  // meanwhile, and O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then checks
  // the file that was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? Kind::Missing : Kind::Io, {}};
  CappedRead out;
  if (::fstat(fd, &st) != 0) {
    out.kind = Kind::Io;
  } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
    out.kind = Kind::NotRegularOrOversized;
  } else {
    out.kind = Kind::Bytes;
    // One byte more than the reported size leaves room to notice the end of the file: for 10 bytes
    // the buffer is 11, the first read can fill 10 and the next returns 0, with no resize.
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
      // A full buffer means the file has grown since fstat. With a cap of 100 and a first size of
      // 10, the buffer goes 11, 23, 47, 95, 101; once 101 bytes are filled the cap is passed and
      // reading stops.
      if (filled == out.bytes.size()) {
        if (filled > cap) break;
        out.bytes.resize(std::min(cap + 1, out.bytes.size() * 2 + 1));
      }
      const ssize_t n = ::read(fd, out.bytes.data() + filled, out.bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.kind = Kind::Io;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (out.kind == Kind::Bytes && filled > cap) out.kind = Kind::NotRegularOrOversized;
    // Trims the spare room after a good read and empties the buffer otherwise, so partial contents
    // never leave with a failure kind.
    out.bytes.resize(out.kind == Kind::Bytes ? filled : 0);
  }
  ::close(fd);
  return out;
}

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  return digest::framed_sha256_hex(parts);
}

fs::path canonical_path(const SelectionScope& scope) {
  return base_directory(scope) /
         (selection_path::scoped_stem(base_name(scope), scope.management_authority,
                                      scope.account_id) +
          std::string(selection_path::kRecordTail));
}

// Shares its stem with canonical_path and differs only in the tail, so each tuple has exactly one
// migration record.
fs::path record_path(const SelectionScope& scope) {
  return base_directory(scope) /
         (selection_path::scoped_stem(base_name(scope), scope.management_authority,
                                      scope.account_id) +
          std::string(selection_path::kMigrationTail));
}

fs::path legacy_path(const SelectionScope& scope) {
  // The management authority is not part of this path, so scopes on different servers with the
  // same account id reach the same legacy file. That is why assess has to ask legacy_claimed
  // before offering it.
  return selection_path::selection_state_path(scope.state_namespace->path(), scope.account_id);
}

std::string legacy_file_name(const SelectionScope& scope) {
  return legacy_path(scope).filename().native();
}

// Damaged contents are a result, not an error: only an I/O failure gives an unexpected value. The
// digest is empty just for a missing file, so later code can tell absent from unusable.
tl::expected<RecordContents, Reason> read_selection_record(const fs::path& path) {
  const CappedRead read = read_record_capped(path, selection_store::kRecordCap);
  RecordContents out;
  switch (read.kind) {
    case CappedRead::Kind::Missing:
      return out;
    case CappedRead::Kind::Io:
      return io_failure();
    case CappedRead::Kind::NotRegularOrOversized:
      // The contents were not taken in, so the digest covers the file name instead and does not
      // change with the bytes. The "name" and "bytes" tags keep the two kinds of digest apart.
      out.digest = sha256_hex({"name", path.filename().native()});
      out.state = SelectionRecordState::Invalid;
      return out;
    case CappedRead::Kind::Bytes:
      break;
  }
  out.digest = sha256_hex({"bytes", read.bytes});
  out.selection = selection_store::parse_selection(read.bytes);
  out.state = out.selection ? SelectionRecordState::Valid : SelectionRecordState::Invalid;
  return out;
}

// One bad field rejects the whole record, so callers never act on a half-understood one. The
// version must be a JSON integer, so 1.0 is refused as well as 2.
std::optional<MigrationRecord> parse_migration_record(std::string_view text) {
  auto parsed = json_io::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  const Json* version = member(object, "version");
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return std::nullopt;
  }
  MigrationRecord record;
  const Json* phase = member(object, "phase");
  if (!is_string(phase)) return std::nullopt;
  if (phase->get_ref<const std::string&>() == kPhaseCommitted) {
    record.phase = MigrationPhase::Committed;
  } else if (phase->get_ref<const std::string&>() == kPhaseRepairPending) {
    record.phase = MigrationPhase::RepairPending;
  } else {
    return std::nullopt;
  }
  const Json* id = member(object, "inspection_id");
  if (!is_string(id)) return std::nullopt;
  record.inspection_id = id->get<std::string>();
  // A missing source and an explicit null both mean "no source", which is what a reset writes. A
  // source that is present but malformed rejects the record.
  if (const Json* source = member(object, "source"); source != nullptr && !source->is_null()) {
    if (!source->is_object()) return std::nullopt;
    const Json* name = member(*source, "name");
    const Json* digest_value = member(*source, "digest");
    if (!is_string(name) || !is_string(digest_value)) return std::nullopt;
    record.source = MigrationSource{name->get<std::string>(), digest_value->get<std::string>()};
  }
  const Json* archives = member(object, "archives");
  // The array is required even when it is empty, and serialize_migration_record writes it in every
  // case.
  if (archives == nullptr || !archives->is_array()) return std::nullopt;
  for (const Json& entry : *archives) {
    if (!entry.is_object()) return std::nullopt;
    const Json* from = member(entry, "from");
    const Json* to = member(entry, "to");
    if (!is_string(from) || !is_string(to)) return std::nullopt;
    ArchiveEntry archive{from->get<std::string>(), to->get<std::string>()};
    if (!is_single_name(archive.from) || !is_single_name(archive.to)) return std::nullopt;
    record.archives.push_back(std::move(archive));
  }
  return record;
}

// The output has to stay within what parse_migration_record accepts. A new field that the parser
// must understand needs a change in both functions.
std::optional<std::string> serialize_migration_record(const MigrationRecord& record) {
  Json object = Json::object();
  object["version"] = 1;
  object["phase"] =
      record.phase == MigrationPhase::Committed ? kPhaseCommitted : kPhaseRepairPending;
  object["inspection_id"] = record.inspection_id;
  if (record.source) {
    Json source = Json::object();
    source["name"] = record.source->name;
    source["digest"] = record.source->digest;
    object["source"] = std::move(source);
  } else {
    object["source"] = nullptr;
  }
  Json archives = Json::array();
  for (const auto& archive : record.archives) {
    Json entry = Json::object();
    entry["from"] = archive.from;
    entry["to"] = archive.to;
    archives.push_back(std::move(entry));
  }
  object["archives"] = std::move(archives);
  return json_io::compact(object);
}

tl::expected<MigrationRead, Reason> read_migration_record(const fs::path& path) {
  const CappedRead read = read_record_capped(path, kMigrationRecordCap);
  MigrationRead out;
  switch (read.kind) {
    case CappedRead::Kind::Missing:
      return out;
    case CappedRead::Kind::Io:
      return io_failure();
    case CappedRead::Kind::NotRegularOrOversized:
      store_log::warn(
          "selection migration record is not a readable regular file; ignoring it");
      // An unusable record still gets a non-empty digest. commit_attribution therefore sees that a
      // file exists and does not write over it, while assess treats the migration as not
      // committed.
      out.digest = sha256_hex({"record-invalid"});
      return out;
    case CappedRead::Kind::Bytes:
      break;
  }
  out.digest = sha256_hex({"record", read.bytes});
  out.record = parse_migration_record(read.bytes);
  if (!out.record) {
    store_log::warn("selection migration record is unparseable; ignoring it");
  }
  return out;
}

tl::expected<void, Reason> write_migration_record(const fs::path& path,
                                                  const MigrationRecord& record) {
  auto text = serialize_migration_record(record);
  if (!text) return io_failure();
  if (!selection_store::write_state_file_atomically(path, *text)) return io_failure();
  return {};
}

// Reads all three records before deciding, and any I/O failure stops it, so a status never rests
// on partial knowledge. The directory scan for claims runs only when a legacy file exists.
tl::expected<Assessment, Reason> assess(const SelectionScope& scope) {
  auto canonical = read_selection_record(canonical_path(scope));
  if (!canonical) return tl::unexpected(canonical.error());
  auto legacy = read_selection_record(legacy_path(scope));
  if (!legacy) return tl::unexpected(legacy.error());
  auto migration = read_migration_record(record_path(scope));
  if (!migration) return tl::unexpected(migration.error());

  bool claimed = false;
  if (legacy->state != SelectionRecordState::Absent) {
    auto claim = legacy_claimed(scope);
    if (!claim) return tl::unexpected(claim.error());
    claimed = *claim;
  }

  Assessment out;
  out.canonical = canonical->state;
  out.canonical_digest = canonical->digest;
  out.canonical_selection = canonical->selection;
  if (canonical->selection) out.canonical_record = summary_of(*canonical->selection);
  out.legacy_state = legacy->state;
  out.legacy_digest = legacy->digest;
  out.migration_digest = migration->digest;
  if (migration->record) {
    out.migration = Assessment::Migration{
        migration->record->phase == MigrationPhase::Committed, migration->record->inspection_id};
  }
  // A legacy record claimed by another server is not offered, and below it is not listed as an
  // artifact either, so this scope's reset does not archive a file that another tuple names as its
  // source.
  if (!claimed && legacy->selection) {
    out.candidate = legacy->selection;
    out.legacy = Assessment::Legacy{legacy_file_name(scope), summary_of(*legacy->selection)};
  }
  // The canonical path goes in before the legacy one. ResetToDeselectAll builds its archive list
  // from this vector, so only files listed here are moved aside.
  if (canonical->state == SelectionRecordState::Invalid) {
    out.invalid_artifacts.push_back(canonical_path(scope));
  }
  if (legacy->state == SelectionRecordState::Invalid && !claimed) {
    out.invalid_artifacts.push_back(legacy_path(scope));
  }
  out.invalid_artifact_count = out.invalid_artifacts.size();

  const bool committed = out.migration && out.migration->committed;
  const bool has_candidate = out.candidate.has_value();
  using Status = SelectionMigrationStatus;
  using Choice = SelectionMigrationChoiceKind;
  auto decide = [&](Status status, std::vector<Choice> choices) {
    out.status = status;
    out.permitted_choices = std::move(choices);
  };
  switch (canonical->state) {
    case SelectionRecordState::Absent:
      if (has_candidate) {
        decide(Status::AttributionRequired, {Choice::ImportLegacy});
      } else if (!out.invalid_artifacts.empty() && !committed) {
        decide(Status::InvalidData, {Choice::ResetToDeselectAll});
      } else {
        decide(Status::Ready, {});
      }
      break;
    case SelectionRecordState::Invalid:
      // Once a migration is committed, the legacy record is no longer offered to replace a damaged
      // canonical one, and the only way on is the reset.
      if (has_candidate && !committed) {
        decide(Status::InvalidData, {Choice::ImportLegacy});
      } else {
        decide(Status::InvalidData, {Choice::ResetToDeselectAll});
      }
      break;
    case SelectionRecordState::Valid:
      // Equal contents need no question. If the canonical record deselects one item, the legacy
      // one two, and nothing is committed, the result is Conflict; KeepCanonical then writes a
      // Committed record, and the next assess returns Ready.
      if (committed || !has_candidate || *out.candidate == *out.canonical_selection) {
        decide(Status::Ready, {});
      } else {
        decide(Status::Conflict, {Choice::KeepCanonical, Choice::ImportLegacy});
      }
      break;
  }
  return out;
}

std::string candidate_id(const Assessment& assessment, const SelectionScope& scope) {
  if (!assessment.candidate) return {};
  // The legacy digest is part of the id, so an id handed out before the legacy file changed no
  // longer matches one computed from a newer Assessment.
  return sha256_hex({"candidate", legacy_file_name(scope), assessment.legacy_digest}).substr(0, 32);
}

// Covers the scope, the connection and everything the decision rests on, so a change in a record's
// digest or state gives a new id. Each part is framed by its length, so "ab","c" and "a","bc" hash
// differently.
std::string inspection_id(const Assessment& assessment, const SelectionScope& scope,
                          const ConnectionDigest& fingerprint) {
  // Separates a claimed legacy record from an unclaimed one with the same bytes. The explicit
  // length of 1 below is needed because a C string would end at the zero byte and lose the flag.
  const char candidate_flag = assessment.candidate ? '\x01' : '\x00';
  return sha256_hex({"orvane-selection-migration-v1",
                     scope.state_namespace->path().native(),
                     scope.management_authority,
                     scope.account_id,
                     {reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size()},
                     state_name(assessment.canonical),
                     assessment.canonical_digest,
                     state_name(assessment.legacy_state),
                     assessment.legacy_digest,
                     {&candidate_flag, 1},
                     assessment.migration_digest,
                     status_name(assessment.status)});
}

// The result depends only on the file name and the seed, so repeating a repair with the same
// digest gives the same name.
std::string archive_name(const fs::path& record_path, std::string_view seed) {
  const std::string name = record_path.filename().native();
  // The seed's first 16 characters, when they are 16 bytes.
  std::string suffix;
  std::size_t chars = 0;
  std::size_t bytes = 0;
  while (bytes < seed.size() && chars < 16) {
    const auto b = static_cast<unsigned char>(seed[bytes]);
    // Steps by UTF-8 lead byte, so the test below passes only when the first 16 characters take
    // one byte each. A 64-digit digest gives its first 16 digits; an empty seed, or one starting
    // with "é", falls back to a hash of the file name.
    bytes += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    ++chars;
  }
  if (chars == 16 && bytes == 16) {
    suffix = std::string(seed.substr(0, 16));
  } else {
    suffix = sha256_hex({"archive", name}).substr(0, 16);
  }
  const std::string_view tail = selection_path::kRecordTail;
  std::string stem = name;
  // A name without the record tail is used whole as the stem.
  if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
    stem = name.substr(0, name.size() - tail.size());
  }
  return stem + std::string(selection_path::kArchiveMarker) + suffix;
}

namespace {

// Whether two records hold the same bytes; a file that cannot be read whole counts as different.
bool same_record(const fs::path& a, const fs::path& b) {
  const CappedRead first = read_record_capped(a, selection_store::kRecordCap);
  if (first.kind != CappedRead::Kind::Bytes) return false;
  const CappedRead second = read_record_capped(b, selection_store::kRecordCap);
  return second.kind == CappedRead::Kind::Bytes && first.bytes == second.bytes;
}

// Another archive name for a taken one: the same stem and a new 16-character suffix, so that the
// name is still an archive of the record (an account's removal finds it).
fs::path fresh_archive_name(const fs::path& taken, unsigned attempt) {
  const std::string name = taken.filename().native();
  constexpr std::size_t kSuffix = 16;
  // Relies on archive_name ending every name in exactly 16 bytes; another suffix length there
  // would cut this stem in the wrong place.
  const std::string stem = name.size() >= kSuffix ? name.substr(0, name.size() - kSuffix) : name;
  return taken.parent_path() /
         (stem + sha256_hex({"archive-again", name, std::to_string(attempt)}).substr(0, kSuffix));
}

constexpr unsigned kArchiveNameAttempts = 64;

}  // namespace

// A taken archive name must not leave the damaged record in place, or the repair would stay
// pending for ever: a copy with the same bytes is already archived and the record is dropped;
// otherwise it goes under a fresh name.
tl::expected<void, Reason> rename_artifact(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    // A missing source means the move is already done. This lets an interrupted repair run its
    // whole archive list again.
    if (errno == ENOENT) return {};
    return io_failure();
  }
  fs::path target = to;
  for (unsigned attempt = 1;; ++attempt) {
    // rename replaces an existing target silently, so a free name has to be found first. The
    // caller's namespace lock is what keeps the name free until the rename.
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return io_failure();
      break;
    }
    if (same_record(from, target)) {
      // The target already holds these bytes, so removing the source loses nothing.
      if (::unlink(from.c_str()) != 0) return io_failure();
      if (mgmt_client::config::sync_parent_directory(from.parent_path()) != 0) return io_failure();
      return {};
    }
    // Gives up after 64 names: `to` itself and 63 fresh ones. Each fresh name is derived from `to`
    // and the attempt number, so a later run tries the same sequence.
    if (attempt == kArchiveNameAttempts) return io_failure();
    target = fresh_archive_name(to, attempt);
  }
  if (::rename(from.c_str(), target.c_str()) != 0) return io_failure();
  // The rename is reported as done only after the directory has been synced, since the steps that
  // follow depend on it.
  if (mgmt_client::config::sync_parent_directory(from.parent_path()) != 0) return io_failure();
  return {};
}

tl::expected<void, Reason> apply_choice(const SelectionScope& scope, const Assessment& assessment,
                                        std::string_view inspection_id,
                                        const SelectionMigrationChoice& choice) {
  switch (choice.kind) {
    case SelectionMigrationChoiceKind::KeepCanonical:
      return write_migration_record(record_path(scope),
                                    committed_with_source(scope, assessment, inspection_id));
    case SelectionMigrationChoiceKind::ImportLegacy: {
      // The id is recomputed from the Assessment passed in, so the check notices a changed legacy
      // file only if that Assessment is newer than the one the user answered.
      if (!assessment.candidate || choice.candidate_id != candidate_id(assessment, scope)) {
        return tl::unexpected(Reason::StaleInspection);
      }
      const fs::path canonical = canonical_path(scope);
      // Moves the damaged record aside first, so that its bytes are kept when the candidate takes
      // over its path.
      if (assessment.canonical == SelectionRecordState::Invalid) {
        auto moved = rename_artifact(
            canonical, canonical.parent_path() / archive_name(canonical, assessment.canonical_digest));
        if (!moved) return moved;
      }
      // The selection is written before the migration record. If work stops in between, the next
      // assess finds canonical and candidate equal and returns Ready, and commit_attribution can
      // add the missing record.
      if (auto written = write_selection(canonical, *assessment.candidate); !written) {
        return written;
      }
      return write_migration_record(record_path(scope),
                                    committed_with_source(scope, assessment, inspection_id));
    }
    case SelectionMigrationChoiceKind::ResetToDeselectAll: {
      MigrationRecord record;
      record.inspection_id = std::string(inspection_id);
      record.phase = MigrationPhase::RepairPending;
      const fs::path canonical = canonical_path(scope);
      for (const fs::path& path : assessment.invalid_artifacts) {
        const bool is_canonical = path.compare(canonical) == 0;
        // Each archive name is seeded with the digest of the file it is for, and both names are
        // stored so that a resumed repair does not have to work them out again.
        record.archives.push_back(
            {path.filename().native(),
             archive_name(path, is_canonical ? assessment.canonical_digest
                                             : assessment.legacy_digest)});
      }
      // The plan must be on disk before any file moves. After an interruption,
      // complete_pending_repair can then finish from the record alone, without the Assessment.
      if (auto written = write_migration_record(record_path(scope), record); !written) {
        return written;
      }
      return complete_pending_repair(scope);
    }
  }
  // Every case above returns, so only a kind that none of them names gets here.
  return io_failure();
}

// Run this before assess. A repair that stopped after archiving the only damaged record leaves the
// canonical path empty, and assess would call that Ready although the deselect-all record has not
// been written.
tl::expected<void, Reason> complete_pending_repair(const SelectionScope& scope) {
  const fs::path path = record_path(scope);
  auto read = read_migration_record(path);
  if (!read) return tl::unexpected(read.error());
  // With no usable record, or one already committed, there is nothing to do, so calling this again
  // is harmless.
  if (!read->record || read->record->phase == MigrationPhase::Committed) return {};
  MigrationRecord record = std::move(*read->record);
  const fs::path dir = base_directory(scope);
  for (const auto& archive : record.archives) {
    if (auto moved = rename_artifact(dir / archive.from, dir / archive.to); !moved) return moved;
  }
  const fs::path canonical = canonical_path(scope);
  auto contents = read_selection_record(canonical);
  if (!contents) return tl::unexpected(contents.error());
  switch (contents->state) {
    case SelectionRecordState::Absent:
      // An empty list with deselect_all set is the reset state. It is written only when the path
      // is empty, so a valid record already there, perhaps from an earlier run, is kept.
      if (auto written = write_selection(canonical, StoredSelection{{}, true}); !written) {
        return written;
      }
      break;
    case SelectionRecordState::Invalid:
      // The record stays RepairPending, so the next call tries again.
      return tl::unexpected(Reason::InvalidData);
    case SelectionRecordState::Valid:
      break;
  }
  // Committed last, once the archives and the canonical record are in place. The inspection id and
  // archive list are carried over unchanged.
  record.phase = MigrationPhase::Committed;
  return write_migration_record(path, record);
}

tl::expected<void, Reason> commit_attribution(const SelectionScope& scope,
                                              const Assessment& assessment,
                                              std::string_view inspection_id) {
  // With a valid canonical record, a candidate and no migration file, assess returns Ready only if
  // both selections are equal. So this writes only where the claim changes nothing in the
  // selection itself.
  const bool wanted = assessment.status == SelectionMigrationStatus::Ready &&
                      assessment.canonical == SelectionRecordState::Valid &&
                      assessment.migration_digest.empty() && assessment.candidate.has_value();
  if (!wanted) return {};
  return write_migration_record(record_path(scope),
                                committed_with_source(scope, assessment, inspection_id));
}

}  // namespace orvane::store::state_namespace

namespace orvane::store {

tl::expected<void, StorageMigrationReason> FileSelectionRecords::complete_pending_repair(
    const SelectionScope& scope) {
  // The qualification is needed: an unqualified call would find this method itself and recurse.
  // The same holds for the other forwarders that share their name with the free function.
  return state_namespace::complete_pending_repair(scope);
}

tl::expected<Assessment, StorageMigrationReason> FileSelectionRecords::assess(
    const SelectionScope& scope) {
  return state_namespace::assess(scope);
}

std::string FileSelectionRecords::inspection_id(const Assessment& assessment,
                                                const SelectionScope& scope,
                                                const ConnectionDigest& fingerprint) {
  return state_namespace::inspection_id(assessment, scope, fingerprint);
}

std::string FileSelectionRecords::candidate_id_of(const Assessment& assessment,
                                                  const SelectionScope& scope) {
  return state_namespace::candidate_id(assessment, scope);
}

tl::expected<void, StorageMigrationReason> FileSelectionRecords::apply_choice(
    const SelectionScope& scope, const Assessment& assessment, std::string_view inspection_id,
    const SelectionMigrationChoice& choice) {
  return state_namespace::apply_choice(scope, assessment, inspection_id, choice);
}

tl::expected<void, StorageMigrationReason> FileSelectionRecords::commit_attribution(
    const SelectionScope& scope, const Assessment& assessment, std::string_view inspection_id) {
  return state_namespace::commit_attribution(scope, assessment, inspection_id);
}

}  // namespace orvane::store
