/*
 * Keeps unfinished enrolments on disk, one JSON record per operation, and replaces a finished one
 * with a receipt that holds no private key. Pending records lie in enrolment-operations/pending
 * and receipts one level up, both named by the hash of the operation id. A single record at the
 * top of the directory is first folded into this layout by migrate_singleton_locked, which lookup
 * and publish_receipt_and_clear both run. New files are written before old ones are removed, so an
 * interruption leaves a duplicate that a later call settles. No function takes a lock itself, so
 * callers must keep calls on one directory from overlapping.
 */
#include "core/store/pending_enrolment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/mgmt_client/config/exact_file.h"
#include "core/profile/state_namespace.h"
#include "core/store/digest.h"
#include "lib/files/files.h"

namespace orvane::store {
namespace fs = std::filesystem;
using json_io::Json;

namespace {

// These names locate the files already on disk; changing one makes existing records look absent.
constexpr std::string_view kOperationsDir = "enrolment-operations";
constexpr std::string_view kPendingDir = "pending";
constexpr std::string_view kSingleton = ".pending-enrolment.json";
// A record is a few hundred bytes; anything near this is damage.
constexpr std::size_t kRecordFileCap = 1 << 20;

using pending_enrolment::RecordError;

// The unexpected value converts to an expected of whatever success type the caller returns, so one
// helper serves all of them.
tl::unexpected<RecordError> record_fail(RecordError error) {
  return tl::unexpected(error);
}

// Wipes the text it holds when it goes away: record texts carry the device key.
struct WipedText {
  std::string text;
  ~WipedText() { secret::wipe(text.data(), text.size()); }
};

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool read_string(const Json& object, std::string_view key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Tests the stored number type before the value: 1 passes, while 1.0, "1" and -1 do not.
bool schema_version_is_one(const Json& object) {
  const Json* version = member(object, "schemaVersion");
  return version != nullptr && version->is_number_unsigned() && version->get<std::uint64_t>() == 1;
}

// Unlike the other members this one is optional: absent or not a boolean reads as false, not as
// damage.
bool legacy_origin_of(const Json& object) {
  const Json* value = member(object, "legacyOrigin");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Compares against phase_name, so reading and writing share one set of spellings. An unknown name
// gives nothing, which parse_pending reports as Unreadable.
std::optional<EnrolmentPhase> phase_of(std::string_view name) {
  for (auto phase : {EnrolmentPhase::PreparedBeforeRegister, EnrolmentPhase::RegisterDispatched,
                     EnrolmentPhase::OwnerVerifiedRegisterSucceeded}) {
    if (phase_name(phase) == name) return phase;
  }
  return std::nullopt;
}

// `out` starts as "{", so a size of 1 means no member has been written and no comma is due. When
// `text` is not UTF-8 the key and colon are already in `out`; after false the caller must discard
// the whole text.
bool append_member(std::string& out, std::string_view key, std::string_view text) {
  if (out.size() > 1) out.push_back(',');
  json_io::append_string(out, key);
  out.push_back(':');
  return json_io::append_string(out, text);
}

// `raw` goes in unescaped and unchecked, so it must already be valid JSON, such as 1 or true.
void append_raw_member(std::string& out, std::string_view key, std::string_view raw) {
  if (out.size() > 1) out.push_back(',');
  json_io::append_string(out, key);
  out.push_back(':');
  out += raw;
}

std::optional<std::string> serialize_receipt(const EnrolmentReceipt& receipt) {
  std::string out = "{";
  append_raw_member(out, "schemaVersion", "1");
  if (!append_member(out, "fingerprint", receipt.fingerprint) ||
      !append_member(out, "targetAccountId", receipt.target_account_id) ||
      !append_member(out, "ownerDigest", receipt.owner_digest)) {
    return std::nullopt;
  }
  append_raw_member(out, "legacyOrigin", receipt.legacy_origin ? "true" : "false");
  out.push_back('}');
  return out;
}

tl::expected<void, RecordError> write_text(const fs::path& path, std::string_view text) {
  if (!mgmt_client::config::write_bytes_atomically(path, text)) return record_fail(RecordError::Io);
  return {};
}

tl::expected<void, RecordError> sync_directory(const fs::path& dir) {
  if (mgmt_client::config::sync_parent_directory(dir) != 0) return record_fail(RecordError::Io);
  return {};
}

tl::expected<void, RecordError> make_directory(const fs::path& dir) {
  // Mode 0700 admits the owner alone, since the pending records below hold private keys.
  if (!files::create_directories(dir, 0700)) return record_fail(RecordError::Io);
  return {};
}

// Reads and checks the per-operation record of `operation_id`; none when absent.
tl::expected<std::optional<PendingEnrolment>, RecordError> read_per_op(
    const fs::path& dir, std::string_view operation_id) {
  const fs::path path = pending_enrolment::per_op_pending_path(dir, operation_id);
  auto json = pending_enrolment::read_json_optional(path);
  if (!json) return record_fail(json.error());
  if (!*json) return std::optional<PendingEnrolment>{};
  auto record = pending_enrolment::parse_pending(**json);
  if (!record) return record_fail(record.error());
  // A record must lie under the hash of its own id; one copied or renamed to another operation's
  // file is refused here.
  if (!pending_enrolment::path_hash_matches(record->operation_id, path)) {
    return record_fail(RecordError::Unreadable);
  }
  return std::optional<PendingEnrolment>(std::move(*record));
}

// A receipt does not contain its operation id, so the path is the only thing that ties it to the
// operation, and no check like the one in read_per_op is possible.
tl::expected<std::optional<EnrolmentReceipt>, RecordError> read_receipt(
    const fs::path& dir, std::string_view operation_id) {
  auto json = pending_enrolment::read_json_optional(pending_enrolment::receipt_path(dir, operation_id));
  if (!json) return record_fail(json.error());
  if (!*json) return std::optional<EnrolmentReceipt>{};
  auto receipt = pending_enrolment::parse_receipt(**json);
  if (!receipt) return record_fail(receipt.error());
  return std::optional<EnrolmentReceipt>(std::move(*receipt));
}

}  // namespace

// These spellings are stored in the records: changing one makes phase_of reject files that already
// carry it.
std::string_view phase_name(EnrolmentPhase phase) {
  switch (phase) {
    case EnrolmentPhase::PreparedBeforeRegister: return "preparedBeforeRegister";
    case EnrolmentPhase::RegisterDispatched: return "registerDispatched";
    case EnrolmentPhase::OwnerVerifiedRegisterSucceeded: return "ownerVerifiedRegisterSucceeded";
  }
  return "preparedBeforeRegister";
}

std::string log_form(const PendingEnrolment& record) {
  static constexpr std::string_view kNames[] = {"PreparedBeforeRegister", "RegisterDispatched",
                                                "OwnerVerifiedRegisterSucceeded"};
  return "PendingEnrolment { phase: " +
         std::string(kNames[static_cast<int>(record.phase)]) +
         ", operation_id: <redacted>, binding: <redacted>, target: <redacted>, private_key: "
         "<redacted> }";
}

namespace pending_enrolment {

std::string bytes_hex(const std::array<std::uint8_t, 32>& value) {
  return digest::hex(value);
}

std::string authority_digest(std::string_view authority) {
  return bytes_hex(digest::sha256(authority));
}

// Hashing gives a file name of 64 hex digits whatever the id contains, a '/' included, and keeps
// the id itself out of directory listings.
fs::path per_op_pending_path(const fs::path& dir, std::string_view operation_id) {
  return dir / kOperationsDir / kPendingDir / (authority_digest(operation_id) + ".json");
}

// The same file name as the pending record, one directory higher, so scan_pending_records does not
// meet receipts.
fs::path receipt_path(const fs::path& dir, std::string_view operation_id) {
  return dir / kOperationsDir / (authority_digest(operation_id) + ".json");
}

fs::path singleton_path(const fs::path& dir) {
  return dir / kSingleton;
}

// Accepts decimal digits after at most one '+', leading zeros included. Empty text, a lone '+', a
// minus sign, white space and a value beyond 128 bits all give nothing.
std::optional<Uint128> parse_generation(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const Uint128 max = ~static_cast<Uint128>(0);
  Uint128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. Scaled down to a
    // maximum of 255: with value 25, digit 5 gives (255 - 5) / 10 = 25 and passes as 255, while
    // digit 6 gives 24 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Digits come out lowest first and are then reversed: 120 is built as "021". Zero is handled apart
// because the loop would produce an empty text for it.
std::string generation_text(Uint128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Creates the two levels one at a time, with a sync step after each, and stops at the first
// failure. Repeating it is expected: write_per_op_pending runs it before each write.
tl::expected<void, RecordError> ensure_pending_dir(const fs::path& dir) {
  const fs::path operations = dir / kOperationsDir;
  if (auto made = make_directory(operations); !made) return made;
  if (auto synced = sync_directory(dir); !synced) return synced;
  if (auto made = make_directory(operations / kPendingDir); !made) return made;
  return sync_directory(operations);
}

// An absent file is a success holding nothing, so callers test twice: first for an error, then for
// content. A file over the cap or one that is not strict JSON is Unreadable; other read failures
// are Io.
tl::expected<std::optional<Json>, RecordError> read_json_optional(const fs::path& path) {
  auto bytes = files::read_capped(path, kRecordFileCap);
  if (!bytes) {
    switch (bytes.error().kind) {
      case files::Error::Kind::NotFound: return std::optional<Json>{};
      case files::Error::Kind::TooLarge: return record_fail(RecordError::Unreadable);
      default: return record_fail(RecordError::Io);
    }
  }
  // The raw text is wiped on every way out of this function. The returned document still holds its
  // own copy of whatever the file contained, the private key included.
  WipedText text{std::move(*bytes)};
  auto parsed = json_io::parse_strict(text.text);
  if (!parsed) return record_fail(RecordError::Unreadable);
  return std::optional<Json>(std::move(*parsed));
}

// Takes the document by mutable reference because a successful parse overwrites the private key
// inside it; do not read that member afterwards. Members not named here are ignored, and all named
// ones except legacyOrigin are required.
tl::expected<PendingEnrolment, RecordError> parse_pending(Json& value) {
  const auto unreadable = record_fail(RecordError::Unreadable);
  if (!value.is_object() || !schema_version_is_one(value)) return unreadable;
  PendingEnrolment record;
  std::string generation;
  std::string phase;
  if (!read_string(value, "operationId", record.operation_id) ||
      !read_string(value, "fingerprint", record.fingerprint) ||
      !read_string(value, "targetAccountId", record.target_account_id) ||
      !read_string(value, "displayName", record.display_name) ||
      !read_string(value, "authorityDigest", record.authority_digest) ||
      !read_string(value, "ownerDigest", record.owner_digest) ||
      !read_string(value, "selectionGeneration", generation) ||
      !read_string(value, "phase", phase)) {
    return unreadable;
  }
  auto parsed_generation = parse_generation(generation);
  if (!parsed_generation) return unreadable;
  record.selection_generation = *parsed_generation;
  const Json* id = member(value, "selectionId");
  // Zero is refused along with negative and fractional numbers, so a parsed record has a selection
  // id of at least 1.
  if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) return unreadable;
  record.selection_id = id->get<std::uint64_t>();
  auto parsed_phase = phase_of(phase);
  if (!parsed_phase) return unreadable;
  record.phase = *parsed_phase;
  auto key = value.find("privateKey");
  if (key == value.end() || !key->is_string()) return unreadable;
  // A reference to the string inside the document, so the wipe below hits the stored text itself;
  // get<std::string>() would create one more copy of the key. The record must take the key before
  // the wipe.
  std::string& key_text = key->get_ref<std::string&>();
  record.private_key = secret::String(key_text);
  secret::wipe(key_text.data(), key_text.size());
  record.legacy_origin = legacy_origin_of(value);
  return record;
}

// Needs only three texts and the version; as in parse_pending, a missing legacyOrigin means false.
tl::expected<EnrolmentReceipt, RecordError> parse_receipt(const Json& value) {
  if (!value.is_object() || !schema_version_is_one(value))
    return record_fail(RecordError::Unreadable);
  EnrolmentReceipt receipt;
  if (!read_string(value, "fingerprint", receipt.fingerprint) ||
      !read_string(value, "targetAccountId", receipt.target_account_id) ||
      !read_string(value, "ownerDigest", receipt.owner_digest)) {
    return record_fail(RecordError::Unreadable);
  }
  receipt.legacy_origin = legacy_origin_of(value);
  return receipt;
}

// Builds the text by hand in a fixed member order. The generation is written as a string because
// 128 bits do not fit the 64-bit integers the JSON reader yields, while the selection id stays a
// number. parse_pending expects exactly these types, so the two must change together.
std::optional<std::string> serialize_pending(const PendingEnrolment& r) {
  std::string out = "{";
  append_raw_member(out, "schemaVersion", "1");
  const bool texts = append_member(out, "operationId", r.operation_id) &&
                     append_member(out, "fingerprint", r.fingerprint) &&
                     append_member(out, "targetAccountId", r.target_account_id) &&
                     append_member(out, "displayName", r.display_name) &&
                     append_member(out, "authorityDigest", r.authority_digest) &&
                     append_member(out, "ownerDigest", r.owner_digest) &&
                     append_member(out, "selectionGeneration",
                                   generation_text(r.selection_generation));
  append_raw_member(out, "selectionId", std::to_string(r.selection_id));
  const bool key = append_member(out, "privateKey", r.private_key.reveal());
  append_raw_member(out, "legacyOrigin", r.legacy_origin ? "true" : "false");
  // The result can be ignored: phase names are plain ASCII, so the UTF-8 check cannot fail.
  append_member(out, "phase", phase_name(r.phase));
  out.push_back('}');
  // A text that is not UTF-8 ends the chain above early and leaves `out` malformed. It may already
  // hold the key, so it is wiped before being dropped.
  if (!texts || !key) {
    secret::wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// The stem is the file name without ".json", which must equal the 64 hex digits computed from the
// id.
bool path_hash_matches(std::string_view operation_id, const fs::path& path) {
  const std::string stem = path.stem().native();
  return profile::is_utf8(stem) && stem == authority_digest(operation_id);
}

// Compares what identifies an enrolment. Selection generation, selection id and phase are left out
// on purpose: they may differ between two copies of one operation, and migrate_singleton_locked
// chooses between them.
bool bindings_agree(const PendingEnrolment& a, const PendingEnrolment& b) {
  return a.operation_id == b.operation_id && a.fingerprint == b.fingerprint &&
         a.target_account_id == b.target_account_id && a.display_name == b.display_name &&
         a.authority_digest == b.authority_digest && a.owner_digest == b.owner_digest &&
         a.private_key == b.private_key && a.legacy_origin == b.legacy_origin;
}

// Replaces any record already stored for the same operation id, without comparing the two. A text
// that cannot be serialised is reported as Unreadable, and nothing is written to the record's
// path.
tl::expected<void, RecordError> write_per_op_pending(const fs::path& dir,
                                                     const PendingEnrolment& record) {
  if (auto ready = ensure_pending_dir(dir); !ready) return ready;
  auto text = serialize_pending(record);
  if (!text) return record_fail(RecordError::Unreadable);
  WipedText wiped{std::move(*text)};
  return write_text(per_op_pending_path(dir, record.operation_id), wiped.text);
}

tl::expected<void, RecordError> remove_per_op_pending(const fs::path& dir,
                                                      std::string_view operation_id) {
  const fs::path path = per_op_pending_path(dir, operation_id);
  if (::unlink(path.c_str()) != 0) {
    // An absent file counts as removed, so a clean-up that was cut short can be repeated. errno is
    // read straight after unlink, before another call can change it.
    if (errno == ENOENT) return {};
    return record_fail(RecordError::Io);
  }
  if (!mgmt_client::config::repair_parent_directory_durability(path))
    return record_fail(RecordError::Io);
  return {};
}

tl::expected<void, RecordError> remove_singleton(const fs::path& dir) {
  if (::unlink(singleton_path(dir).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return record_fail(RecordError::Io);
  }
  return sync_directory(dir);
}

// A single record of another operation stays in place, and that is a success. One that cannot be
// parsed is an error and is not deleted, because its owner is unknown.
tl::expected<void, RecordError> remove_singleton_if_matches(const fs::path& dir,
                                                            std::string_view operation_id) {
  auto json = read_json_optional(singleton_path(dir));
  if (!json) return record_fail(json.error());
  if (!*json) return {};
  auto record = parse_pending(**json);
  if (!record) return record_fail(RecordError::Unreadable);
  if (record->operation_id != operation_id) return {};
  return remove_singleton(dir);
}

// Returns all the pending records or an error: one damaged record fails the whole scan, so none is
// silently left out. A missing directory means no records.
tl::expected<std::vector<std::pair<fs::path, PendingEnrolment>>, RecordError>
scan_pending_records(const fs::path& dir) {
  std::vector<std::pair<fs::path, PendingEnrolment>> out;
  std::error_code ec;
  fs::directory_iterator it(dir / kOperationsDir / kPendingDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return record_fail(RecordError::Io);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return record_fail(RecordError::Io);
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    // Names without the .json extension are not records and are passed over, not treated as
    // damage.
    if (!profile::is_utf8(name) || path.extension() != ".json") continue;
    auto json = read_json_optional(path);
    if (!json) return record_fail(json.error());
    // The file went away between the listing and the read.
    if (!*json) continue;
    auto record = parse_pending(**json);
    if (!record) return record_fail(RecordError::Unreadable);
    if (!path_hash_matches(record->operation_id, path)) return record_fail(RecordError::Unreadable);
    out.emplace_back(path, std::move(*record));
  }
  // A failing increment turns the iterator into the end iterator, which leaves the loop at once;
  // without this test a partial list would pass for a complete one.
  if (ec) return record_fail(RecordError::Io);
  // Directory order is unspecified; sorting by path gives callers the same order each time.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Handles three cases: the operation has a receipt, so the single record is dropped; it has no
// per-operation record, so one is written; or both records exist and are merged. The single file
// goes last in each case, so an interrupted run can simply be repeated. On a mismatch it fails and
// leaves the files as they are.
tl::expected<void, RecordError> migrate_singleton_locked(const fs::path& dir) {
  auto json = read_json_optional(singleton_path(dir));
  if (!json) return record_fail(json.error());
  if (!*json) return {};
  auto legacy = parse_pending(**json);
  if (!legacy) return record_fail(RecordError::Unreadable);
  auto receipt = read_receipt(dir, legacy->operation_id);
  if (!receipt) return record_fail(receipt.error());
  if (*receipt) {
    // The receipt holds no key or display name to compare; a different fingerprint or origin means
    // the two do not describe the same enrolment, and deleting the single record would lose data.
    if ((*receipt)->fingerprint != legacy->fingerprint ||
        (*receipt)->legacy_origin != legacy->legacy_origin) {
      return record_fail(RecordError::Unreadable);
    }
    return remove_singleton(dir);
  }
  if (auto ready = ensure_pending_dir(dir); !ready) return record_fail(RecordError::Io);
  auto stored = read_per_op(dir, legacy->operation_id);
  if (!stored) return record_fail(stored.error());
  if (!*stored) {
    if (auto written = write_per_op_pending(dir, *legacy); !written) return written;
    return remove_singleton(dir);
  }
  PendingEnrolment& existing = **stored;
  if (!bindings_agree(existing, *legacy)) return record_fail(RecordError::Unreadable);
  // Relies on the enumerators being declared in order of progress. If the single record says
  // RegisterDispatched and the stored one PreparedBeforeRegister, the stored one takes over the
  // later phase with its selection. With an equal or earlier phase it is kept unchanged.
  if (legacy->phase > existing.phase) {
    existing.selection_generation = legacy->selection_generation;
    existing.selection_id = legacy->selection_id;
    existing.phase = legacy->phase;
    if (auto written = write_per_op_pending(dir, existing); !written) return written;
  }
  return remove_singleton(dir);
}

// Does not look at the single record, so migration must have run first or an operation held only
// there is reported as not found. When both files exist the receipt wins, since it marks the
// operation as finished.
tl::expected<OperationLookup, RecordError> lookup_after_migration(const fs::path& dir,
                                                                  std::string_view operation_id) {
  auto receipt = read_receipt(dir, operation_id);
  if (!receipt) return record_fail(receipt.error());
  auto record = read_per_op(dir, operation_id);
  if (!record) return record_fail(record.error());
  if (!*receipt) {
    if (!*record) return OperationLookup::not_found();
    if ((*record)->operation_id != operation_id) return record_fail(RecordError::Unreadable);
    return OperationLookup::of(std::move(**record));
  }
  if (!*record || (*record)->operation_id != operation_id) {
    return OperationLookup::of(std::move(**receipt));
  }
  // Tested before the removal below, so a record that contradicts the receipt is kept and
  // reported.
  if ((*record)->fingerprint != (*receipt)->fingerprint ||
      (*record)->legacy_origin != (*receipt)->legacy_origin) {
    return record_fail(RecordError::Unreadable);
  }
  // A publication interrupted after its receipt: the record is a left-over.
  if (auto removed = remove_per_op_pending(dir, operation_id); !removed) {
    return record_fail(RecordError::Io);
  }
  return OperationLookup::of(std::move(**receipt));
}

// Not a read-only call: migration may write and delete files. A damaged single record makes the
// lookup fail even when it belongs to another operation.
tl::expected<OperationLookup, RecordError> lookup(const fs::path& dir,
                                                  std::string_view operation_id) {
  if (auto migrated = migrate_singleton_locked(dir); !migrated)
    return record_fail(migrated.error());
  return lookup_after_migration(dir, operation_id);
}

tl::expected<void, RecordError> publish_receipt_and_clear(const fs::path& dir,
                                                          const PendingEnrolment& record) {
  // Runs first so that a single record of this operation is merged into its own file, which is
  // then removed below with the rest.
  if (auto migrated = migrate_singleton_locked(dir); !migrated) return migrated;
  if (auto made = make_directory(dir / kOperationsDir); !made) return made;
  // The receipt carries no private key, and the stored copy goes with the pending record; a caller
  // that still needs the key must hold it elsewhere.
  auto text = serialize_receipt(
      {record.fingerprint, record.target_account_id, record.owner_digest, record.legacy_origin});
  if (!text) return record_fail(RecordError::Unreadable);
  // The turning point. Stopped before this write, the pending record still stands; stopped after
  // it, lookup finds both files, answers with the receipt and removes the record.
  if (auto written = write_text(receipt_path(dir, record.operation_id), *text); !written) {
    return written;
  }
  if (auto removed = remove_per_op_pending(dir, record.operation_id); !removed) return removed;
  // A successful migration has already removed the single file, so this normally finds nothing and
  // succeeds.
  return remove_singleton_if_matches(dir, record.operation_id);
}

}  // namespace pending_enrolment
}  // namespace orvane::store
