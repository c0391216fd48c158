/*
 * Opens a profile over one configuration file, creates the device key in it and settles the
 * migration of route-selection records. The profile caches nothing from the file: its readers read
 * it again on each call, and key creation reads and writes inside one file transaction. Both
 * migration operations first derive the scope, then lock the namespace, repair and assess, and
 * they keep that lock until they return. Resolving accepts the inspection id that the present
 * state yields, or one whose resolution is already committed.
 */
#include "core/profile/orvane_profile.h"

#include <sodium.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/profile/config_schema.h"
#include "core/profile/endpoint.h"
#include "core/profile/panic_guard.h"
#include "core/profile/shared_registry.h"
#include "lib/secret/encoding.h"

namespace orvane::profile {
namespace fs = std::filesystem;

namespace {

tl::unexpected<OrvaneError> profile_fail(std::string_view text) {
  return tl::unexpected(OrvaneError::configuration(text));
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t capped(std::uint64_t count) {
  return count > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(count);
}

SelectionSummary summary_of(const Assessment::Record& record) {
  return {capped(record.deselected_count), record.deselect_all};
}

// Empty text counts as blank, because the loop then finds nothing to reject.
bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool permitted(const Assessment& assessment, SelectionMigrationChoiceKind kind) {
  for (auto allowed : assessment.permitted_choices) {
    if (allowed == kind) return true;
  }
  return false;
}

// The namespace lock, the repair of an interrupted resolution and the assessment, shared by the
// two migration operations.
struct LockedAssessment {
  SelectionScope scope;
  ConnectionDigest fingerprint;
  // Keeps the namespace locked for as long as the struct lives. Members are destroyed in reverse
  // order, so the lock goes before the scope whose namespace issued it; keep this field after
  // `scope`.
  StateNamespace::Guard guard;
  Assessment assessment;
};

}  // namespace

std::shared_ptr<SaveLock> shared_save_lock(const fs::path& transaction_key) {
  // Built on the first call, once even when several threads arrive together, and then shared by
  // all callers in the process.
  static SharedRegistry<SaveLock> registry;
  return registry.get(transaction_key);
}

secret::String generate_device_private_key() {
  secret::Array<32> key;
  randombytes_buf(key.data(), key.size());
  // Clamping clears the three low bits of the first byte, then clears the top bit of the last byte
  // and sets the one below it. A first byte of 0xFF becomes 0xF8; a last byte of 0xFF becomes 0x7F
  // and one of 0x00 becomes 0x40.
  key.data()[0] &= 248;
  key.data()[31] &= 127;
  key.data()[31] |= 64;
  std::string text = secret::base64_encode(key.span());
  secret::String out(text);
  // A std::string does not clear its memory when it is destroyed, so the encoded key is wiped by
  // hand, after `out` has been built from it.
  secret::wipe(text.data(), text.size());
  return out;
}

tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> OrvaneProfile::open(
    const fs::path& config_path, std::shared_ptr<SelectionRecords> records) {
  return guard([&]() -> tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> {
    // Creating the preferences also reads and loads the file once, so a profile over a file that
    // fails to load is never handed out.
    auto preferences = OrvanePreferences::create(config_path);
    if (!preferences) return tl::unexpected(preferences.error());
    auto lock = shared_save_lock((*preferences)->exact_file().transaction_key());
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<OrvaneProfile>(
        new OrvaneProfile(std::move(*preferences), std::move(lock), std::move(records)));
  });
}

tl::expected<void, OrvaneError> OrvaneProfile::ensure_device_identity() {
  return guard([&] { return ensure_device_identity_inner(file()); });
}

tl::expected<void, OrvaneError> OrvaneProfile::ensure_device_identity_inner(const ExactFile& file) {
  auto transaction = file.transaction();
  auto first = transaction.read();
  if (!first) return tl::unexpected(read_error(first.error()));
  // A null pointer tells identity_state that there is no file yet.
  auto state = identity_state(first->has_value() ? &**first : nullptr);
  if (!state) return tl::unexpected(state.error());
  if (*state == IdentityState::Present) return {};

  secret::String key = generate_device_private_key();
  // The file is read again once the key exists. If an identity has appeared since the first read,
  // that one stays and the new key is dropped; otherwise the write below builds on this later
  // content, not on the first read.
  auto second = transaction.read();
  if (!second) return tl::unexpected(read_error(second.error()));
  state = identity_state(second->has_value() ? &**second : nullptr);
  if (!state) return tl::unexpected(state.error());
  if (*state == IdentityState::Present) return {};

  // Without a file, an empty snapshot: a file the other client creates before the write is
  // merged rather than replaced.
  std::optional<OpaqueConfig> document = std::move(*second);
  if (!document) {
    auto empty = OpaqueConfig::from_snapshot_slice("{}");
    if (!empty) return tl::unexpected(read_error(empty.error()));
    document.emplace(std::move(*empty));
  }
  // Only this entry is set; the rest of the document passed to the write is what the second read
  // returned.
  document->set(keys::kPrivateKey, std::string(key.reveal()));
  if (auto written = transaction.write(*document); !written) {
    return tl::unexpected(write_error(written.error()));
  }
  return {};
}

// A missing entry, a JSON null and an empty string all read as no account. Any other value that is
// not a string is an error, so a damaged entry is not mistaken for an unselected account.
tl::expected<std::optional<std::string>, OrvaneError> OrvaneProfile::selected_account_id() const {
  auto read = file().read();
  if (!read) return tl::unexpected(read_error(read.error()));
  auto loaded = load_config(std::move(*read));
  if (!loaded) return tl::unexpected(loaded.error());
  const Json* value = loaded->config.get(keys::kSelectedAccountId);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return profile_fail(texts::kAccountIdType);
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::optional<std::string>(text);
}

// An absent file, an absent entry, a value of another type and an empty string all give the same
// "not initialized" error; only a failed read gives a different one. The text is returned without
// decoding, so success does not prove that it is a well-formed key.
tl::expected<secret::String, OrvaneError> OrvaneProfile::device_private_key_b64() const {
  auto read = file().read();
  if (!read) return tl::unexpected(read_error(read.error()));
  const Json* value = read->has_value() ? (*read)->get(keys::kPrivateKey) : nullptr;
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return profile_fail(texts::kIdentityMissing);
  }
  return secret::String(value->get_ref<const std::string&>());
}

std::optional<OwnerBinding> OrvaneProfile::bound_owner_binding() const {
  auto read = file().read();
  if (!read || !read->has_value()) return std::nullopt;
  const OpaqueConfig& config = **read;
  const Json* digest = config.get(keys::kOwnerPrincipalDigest);
  if (digest == nullptr || !digest->is_string() || digest->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  auto authority = canonical_authority(config.get(keys::kManagementUrl));
  // A binding is returned whole or not at all: a digest without a canonical authority beside it
  // gives none.
  if (!authority) return std::nullopt;
  return OwnerBinding{std::move(*authority), digest->get<std::string>()};
}

// Differs from bound_owner_binding in one branch: a failed read comes back as an error. An absent
// file or an absent digest is still no binding.
tl::expected<std::optional<OwnerBinding>, OrvaneError> OrvaneProfile::read_owner_binding() const {
  auto read = file().read();
  if (!read) return tl::unexpected(read_error(read.error()));
  if (!read->has_value()) return std::nullopt;
  const OpaqueConfig& config = **read;
  const Json* digest = config.get(keys::kOwnerPrincipalDigest);
  if (digest == nullptr || !digest->is_string() || digest->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  auto authority = canonical_authority(config.get(keys::kManagementUrl));
  if (!authority) return std::nullopt;
  return OwnerBinding{std::move(*authority), digest->get<std::string>()};
}

tl::expected<std::pair<SelectionScope, ConnectionDigest>, OrvaneError>
OrvaneProfile::selection_scope(std::string_view state_base_path) const {
  // Checked before the namespace is opened, so a blank path never reaches the file system. The
  // check only rejects; a path with spaces around it is passed on untrimmed.
  if (is_blank(state_base_path)) return profile_fail(texts::kStateBaseRequired);
  auto ns = StateNamespace::open(fs::path(std::string(state_base_path)));
  if (!ns) return profile_fail(ns.error().text());
  auto read = file().read();
  if (!read) return tl::unexpected(read_error(read.error()));
  auto loaded = load_config(std::move(*read));
  if (!loaded) return tl::unexpected(loaded.error());
  auto authority = canonical_authority(loaded->config.get(keys::kManagementUrl));
  // Unlike the binding readers, this fails when the management URL gives no authority, because a
  // scope cannot be made without one.
  if (!authority) return tl::unexpected(authority.error());
  auto account = selected_account_id();
  if (!account) return tl::unexpected(account.error());
  auto fingerprint = preferences_->connection_fingerprint();
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  // A profile without a selected account gets a scope with the empty string as its account id.
  return std::make_pair(
      SelectionScope::make(std::move(*ns), std::move(*authority), account->value_or("")),
      *fingerprint);
}

namespace {

// The order matters: lock, then repair, then assess. Assessing before the repair could describe a
// half-finished resolution, and doing either before the lock would let another holder of the
// namespace change the records in between. Without a record store it fails with IoFailure before
// it takes the lock.
tl::expected<LockedAssessment, OrvaneError> lock_and_assess(
    SelectionRecords* records, std::pair<SelectionScope, ConnectionDigest> scoped) {
  if (records == nullptr) {
    return tl::unexpected(OrvaneError::storage_migration(StorageMigrationReason::IoFailure));
  }
  auto& [scope, fingerprint] = scoped;
  auto guard = scope.state_namespace->lock();
  if (!guard) return profile_fail(guard.error().text());
  if (auto repaired = records->complete_pending_repair(scope); !repaired) {
    return tl::unexpected(OrvaneError::storage_migration(repaired.error()));
  }
  auto assessment = records->assess(scope);
  if (!assessment) return tl::unexpected(OrvaneError::storage_migration(assessment.error()));
  // `scope` refers into the by-value parameter, so it can be moved out here; the guard moves with
  // it and the caller goes on holding the lock.
  return LockedAssessment{std::move(scope), fingerprint, std::move(*guard), std::move(*assessment)};
}

}  // namespace

tl::expected<SelectionMigrationInspection, OrvaneError> OrvaneProfile::inspect_selection_migration(
    std::string_view state_base_path) {
  return guard([&]() -> tl::expected<SelectionMigrationInspection, OrvaneError> {
    auto scoped = selection_scope(state_base_path);
    if (!scoped) return tl::unexpected(scoped.error());
    auto locked = lock_and_assess(records_.get(), std::move(*scoped));
    if (!locked) return tl::unexpected(locked.error());
    const Assessment& assessment = locked->assessment;
    const SelectionScope& scope = locked->scope;
    SelectionMigrationInspection inspection;
    // Computed while `locked` still holds the namespace. The lock is released on return, and the
    // id is what lets resolve_selection_migration notice that the state has changed since.
    inspection.inspection_id = records_->inspection_id(assessment, scope, locked->fingerprint);
    inspection.management_authority = scope.management_authority;
    inspection.account_id = scope.account_id;
    inspection.status = assessment.status;
    inspection.canonical = assessment.canonical;
    // Only a valid canonical record has a summary to show; in any other state the field keeps its
    // default and `canonical` tells the caller why.
    if (assessment.canonical == SelectionRecordState::Valid) {
      inspection.canonical_summary = summary_of(assessment.canonical_record);
    }
    // The legacy record is the sole source of candidates, so the list holds one entry or none.
    if (assessment.legacy) {
      inspection.candidates.push_back({records_->candidate_id_of(assessment, scope),
                                       summary_of(assessment.legacy->record)});
    }
    inspection.invalid_artifact_count = capped(assessment.invalid_artifact_count);
    inspection.permitted_choices = assessment.permitted_choices;
    return inspection;
  });
}

tl::expected<void, OrvaneError> OrvaneProfile::resolve_selection_migration(
    std::string_view state_base_path, std::string_view inspection_id,
    const SelectionMigrationChoice& choice) {
  return guard([&]() -> tl::expected<void, OrvaneError> {
    auto scoped = selection_scope(state_base_path);
    if (!scoped) return tl::unexpected(scoped.error());
    auto locked = lock_and_assess(records_.get(), std::move(*scoped));
    if (!locked) return tl::unexpected(locked.error());
    const Assessment& assessment = locked->assessment;
    const std::string current =
        records_->inspection_id(assessment, locked->scope, locked->fingerprint);
    // The id is computed anew under the lock and compared with the caller's. If a call with id A
    // was committed and the state now yields B, a repeated call with A differs from B but matches
    // the committed migration, so it succeeds without applying anything again. Any other mismatch
    // is a stale inspection.
    if (current != inspection_id) {
      const bool already_applied = assessment.status == SelectionMigrationStatus::Ready &&
                                   assessment.migration && assessment.migration->committed &&
                                   assessment.migration->inspection_id == inspection_id;
      if (already_applied) return {};
      return tl::unexpected(
          OrvaneError::storage_migration(StorageMigrationReason::StaleInspection));
    }
    // Checked after the id, so the permitted choices belong to the same state that the caller
    // inspected.
    if (!permitted(assessment, choice.kind)) return profile_fail(texts::kChoiceNotPermitted);
    // `locked` is still alive here, so the records are changed under the same lock that covered
    // their assessment.
    if (auto applied = records_->apply_choice(locked->scope, assessment, inspection_id, choice);
        !applied) {
      return tl::unexpected(OrvaneError::storage_migration(applied.error()));
    }
    return {};
  });
}

}  // namespace orvane::profile
