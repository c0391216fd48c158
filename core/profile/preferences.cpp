/*
 * Reads and stages the settings of one configuration file and writes the staged ones on commit.
 * Setters put values into `pending_` under the state mutex; getters look there first and otherwise
 * read the file afresh. A commit merges the staged values into the file inside a transaction and
 * compares a digest of the connection inputs from before and after. If the digest changed, or
 * there was none before, it calls the observers registered for that file. The fingerprint and the
 * client configuration come from the file alone, so staged values reach them only through a
 * commit.
 */
#include "core/profile/preferences.h"

#include <openssl/evp.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "core/profile/shared_registry.h"
#include "core/profile/url_object.h"

namespace orvane::profile {
namespace fs = std::filesystem;

// Holds weak pointers, so registering does not keep an observer alive; expired entries are dropped
// at the next registration or notification. The mutex guards the vector and is not held while
// observers run.
struct OrvanePreferences::ObserverList {
  std::mutex mutex;
  std::vector<std::weak_ptr<ConnectionInputsObserver>> observers;
};

namespace {

tl::unexpected<OrvaneError> preferences_fail(std::string_view text) {
  return tl::unexpected(OrvaneError::configuration(text));
}

// Hashes the field's length as eight bytes, lowest first, and then its bytes; a length of 300
// gives 0x2C, 0x01 and six zeros. Without the prefix, the fields "ab", "c" and "a", "bc" would
// feed the same bytes to the hash and changed inputs could look unchanged.
void append_field(EVP_MD_CTX* ctx, std::string_view field) {
  std::uint64_t length = field.size();
  std::uint8_t prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
  EVP_DigestUpdate(ctx, prefix, sizeof prefix);
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

// One observer list per file, shared by every preferences object of that file in the process.
std::shared_ptr<OrvanePreferences::ObserverList> shared_observer_list(const fs::path& key) {
  static SharedRegistry<OrvanePreferences::ObserverList> registry;
  return registry.get(key);
}
}  // namespace

// SHA-256 over the three length-prefixed fields. Their order is part of the result, so both sides
// of a comparison must come from this function.
ConnectionDigest connection_digest(std::string_view management_endpoint,
                                   std::string_view pre_shared_key, std::string_view private_key) {
  ConnectionDigest digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Leaves as an exception rather than as an error value; in an operation that runs inside guard
  // it becomes a Panic error.
  if (ctx == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  append_field(ctx, management_endpoint);
  append_field(ctx, pre_shared_key);
  append_field(ctx, private_key);
  unsigned int length = 0;
  // SHA-256 writes 32 bytes here, so ConnectionDigest must have room for at least that many.
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  return digest;
}

// Fails if any of the three inputs cannot be read, so a digest always stands for a complete set.
// The keys are hashed as text, without being decoded.
tl::expected<ConnectionDigest, OrvaneError> config_connection_digest(const OpaqueConfig& config) {
  auto endpoint = durable_endpoint(config.get(keys::kManagementUrl));
  if (!endpoint) return tl::unexpected(endpoint.error());
  auto psk = read_text(config.get(keys::kPreSharedKey));
  if (!psk) return tl::unexpected(psk.error());
  auto private_key = read_text(config.get(keys::kPrivateKey));
  if (!private_key) return tl::unexpected(private_key.error());
  const secret::String psk_text(*psk);
  const secret::String key_text(*private_key);
  // The plain strings are wiped once the secret copies exist; from here on only the copies are
  // used.
  secret::wipe(psk->data(), psk->size());
  secret::wipe(private_key->data(), private_key->size());
  return connection_digest(*endpoint, psk_text.reveal(), key_text.reveal());
}

// `pending_` starts as an empty object rather than a JSON null, so it can be searched and iterated
// before anything is staged.
OrvanePreferences::OrvanePreferences(ExactFile file, std::shared_ptr<ObserverList> observers)
    : exact_file_(std::move(file)),
      observers_(std::move(observers)),
      pending_(std::make_unique<Json>(Json::object())) {}

// Defined here, where the JSON header is included, because deleting the object behind `pending_`
// needs its complete type.
OrvanePreferences::~OrvanePreferences() = default;

tl::expected<std::shared_ptr<OrvanePreferences>, OrvaneError> OrvanePreferences::create(
    const fs::path& path) {
  return guard([&]() -> tl::expected<std::shared_ptr<OrvanePreferences>, OrvaneError> {
    ExactFile file = ExactFile::open(path);
    auto observers = shared_observer_list(file.transaction_key());
    auto read = file.read();
    if (!read) return tl::unexpected(read_error(read.error()));
    // Loaded only to prove that the file can be used; the result is dropped, and later getters
    // read the file again.
    auto loaded = load_config(std::move(*read));
    if (!loaded) return tl::unexpected(loaded.error());
    return std::shared_ptr<OrvanePreferences>(
        new OrvanePreferences(std::move(file), std::move(observers)));
  });
}

// Hands out a copy, so the caller can use the value after the lock is released. Success with an
// empty optional means that nothing is staged for the key; a staged false or empty string is still
// a staged value.
tl::expected<std::optional<Json>, OrvaneError> OrvanePreferences::pending_value(
    std::string_view key) {
  auto state = state_mutex_.lock_ignoring_poison();
  if (state_mutex_.poisoned()) return preferences_fail(texts::kStateUnavailable);
  auto found = pending_->find(std::string(key));
  if (found == pending_->end()) return std::optional<Json>();
  return std::optional<Json>(*found);
}

// Reads the file on every call, so changes made by another writer are seen without reopening the
// preferences.
tl::expected<LoadedConfig, OrvaneError> OrvanePreferences::load_committed() const {
  auto read = exact_file_.read();
  if (!read) return tl::unexpected(read_error(read.error()));
  return load_config(std::move(*read));
}

tl::expected<std::string, OrvaneError> OrvanePreferences::get_url(std::string_view key) {
  return guard([&]() -> tl::expected<std::string, OrvaneError> {
    auto staged = pending_value(key);
    if (!staged) return tl::unexpected(staged.error());
    // A staged value hides the committed one, and the file is then not read at all.
    if (staged->has_value()) return get_url_value(&**staged);
    auto loaded = load_committed();
    if (!loaded) return tl::unexpected(loaded.error());
    return get_url_value(loaded->config.get(key));
  });
}

tl::expected<void, OrvaneError> OrvanePreferences::set_url(std::string_view key,
                                                           std::string_view url) {
  return guard([&]() -> tl::expected<void, OrvaneError> {
    auto state = state_mutex_.lock_ignoring_poison();
    if (state_mutex_.poisoned()) return preferences_fail(texts::kStateUnavailable);
    // The URL is converted before anything is stored, so a rejected one leaves an earlier staged
    // value in place.
    auto value = url_object_value(url);
    if (!value) return tl::unexpected(value.error());
    (*pending_)[std::string(key)] = std::move(*value);
    return {};
  });
}

tl::expected<bool, OrvaneError> OrvanePreferences::get_bool(std::string_view key) {
  return guard([&]() -> tl::expected<bool, OrvaneError> {
    auto staged = pending_value(key);
    if (!staged) return tl::unexpected(staged.error());
    if (staged->has_value()) return read_bool(&**staged);
    auto loaded = load_committed();
    if (!loaded) return tl::unexpected(loaded.error());
    return read_bool(loaded->config.get(key));
  });
}

// Stages the value without comparing it with the file, so setting a flag to what it already holds
// still makes the next commit write.
tl::expected<void, OrvaneError> OrvanePreferences::set_bool(std::string_view key, bool value) {
  return guard([&]() -> tl::expected<void, OrvaneError> {
    auto state = state_mutex_.lock_ignoring_poison();
    if (state_mutex_.poisoned()) return preferences_fail(texts::kStateUnavailable);
    (*pending_)[std::string(key)] = value;
    return {};
  });
}

tl::expected<std::string, OrvaneError> OrvanePreferences::get_management_url() {
  return get_url(keys::kManagementUrl);
}
tl::expected<void, OrvaneError> OrvanePreferences::set_management_url(std::string_view url) {
  return set_url(keys::kManagementUrl, url);
}
tl::expected<std::string, OrvaneError> OrvanePreferences::get_admin_url() {
  return get_url(keys::kAdminUrl);
}
tl::expected<void, OrvaneError> OrvanePreferences::set_admin_url(std::string_view url) {
  return set_url(keys::kAdminUrl, url);
}

tl::expected<secret::String, OrvaneError> OrvanePreferences::get_pre_shared_key() {
  return guard([&]() -> tl::expected<secret::String, OrvaneError> {
    auto staged = pending_value(keys::kPreSharedKey);
    if (!staged) return tl::unexpected(staged.error());
    // Declared outside the branch because `value` points into it; a local of the else block would
    // be gone before read_text uses the pointer.
    std::optional<LoadedConfig> loaded;
    const Json* value = nullptr;
    if (staged->has_value()) {
      value = &**staged;
    } else {
      auto committed = load_committed();
      if (!committed) return tl::unexpected(committed.error());
      loaded.emplace(std::move(*committed));
      value = loaded->config.get(keys::kPreSharedKey);
    }
    auto text = read_text(value);
    if (!text) return tl::unexpected(text.error());
    secret::String key(*text);
    // Wipes the intermediate plain copy after the secret one has been made.
    secret::wipe(text->data(), text->size());
    return key;
  });
}

// Goes through get_pre_shared_key, so a staged key counts even before it is committed.
tl::expected<bool, OrvaneError> OrvanePreferences::has_pre_shared_key() {
  auto key = get_pre_shared_key();
  if (!key) return tl::unexpected(key.error());
  return !key->empty();
}

// Three cases: the placeholder withdraws a staged key, so a commit leaves the file's key as it is;
// an empty string is staged and overwrites the stored key with empty text; anything else must
// decode as a WireGuard key before it is staged.
tl::expected<void, OrvaneError> OrvanePreferences::set_pre_shared_key(std::string_view key) {
  return guard([&]() -> tl::expected<void, OrvaneError> {
    auto state = state_mutex_.lock_ignoring_poison();
    if (state_mutex_.poisoned()) return preferences_fail(texts::kStateUnavailable);
    if (key == kPreSharedKeyPlaceholder) {
      mgmt_client::config::swap_remove(*pending_, keys::kPreSharedKey);
      return {};
    }
    // Checked now: a malformed key that reached the file would fail every later start.
    if (!key.empty() && !decode_wireguard_key(key))
      return preferences_fail(texts::kPreSharedKeyEncoding);
    (*pending_)[std::string(keys::kPreSharedKey)] = std::string(key);
    return {};
  });
}

// Generates a getter and a setter from one key, so the two cannot end up using different entries.
// Each use expands to complete function definitions and therefore takes no semicolon.
#define ORVANE_BOOL_PREFERENCE(getter, setter, key)                       \
  tl::expected<bool, OrvaneError> OrvanePreferences::getter() {           \
    return get_bool(key);                                                 \
  }                                                                       \
  tl::expected<void, OrvaneError> OrvanePreferences::setter(bool value) { \
    return set_bool(key, value);                                          \
  }

ORVANE_BOOL_PREFERENCE(get_lazy_connection_enabled, set_lazy_connection_enabled,
                       keys::kLazyConnectionEnabled)
ORVANE_BOOL_PREFERENCE(get_disable_dns, set_disable_dns, keys::kDisableDns)
ORVANE_BOOL_PREFERENCE(get_disable_firewall, set_disable_firewall, keys::kDisableFirewall)
ORVANE_BOOL_PREFERENCE(get_disable_client_routes, set_disable_client_routes,
                       keys::kDisableClientRoutes)
ORVANE_BOOL_PREFERENCE(get_disable_server_routes, set_disable_server_routes,
                       keys::kDisableServerRoutes)
ORVANE_BOOL_PREFERENCE(get_block_inbound, set_block_inbound, keys::kBlockInbound)
ORVANE_BOOL_PREFERENCE(get_rosenpass_enabled, set_rosenpass_enabled, keys::kRosenpassEnabled)
ORVANE_BOOL_PREFERENCE(get_rosenpass_permissive, set_rosenpass_permissive,
                       keys::kRosenpassPermissive)
ORVANE_BOOL_PREFERENCE(get_server_ssh_allowed, set_server_ssh_allowed, keys::kServerSshAllowed)

#undef ORVANE_BOOL_PREFERENCE

struct CommitDigests {
  // Empty when the inputs stored before the commit could not be digested.
  std::optional<ConnectionDigest> before;
  ConnectionDigest after{};
};

tl::expected<void, OrvaneError> OrvanePreferences::commit() {
  return guard([&]() -> tl::expected<void, OrvaneError> {
    std::optional<ConnectionDigest> prior;
    // Taken before the commit starts, because a failed commit returns no digests to compare. If
    // the inputs cannot be read now, `prior` stays empty and a failure notifies nobody.
    if (auto fingerprint = connection_fingerprint()) prior = *fingerprint;
    auto result = commit_locked();
    // An error does not prove that the file is unchanged, so its present content is compared with
    // the earlier digest.
    if (!result) stop_sessions_if_failed_commit_became_visible(prior);
    return result;
  });
}

tl::expected<void, OrvaneError> OrvanePreferences::commit_locked() {
  CommitDigests digests;
  {
    // The state mutex is taken before the file transaction and covers the whole merge, so no
    // setter can stage a value between the merge and the clearing of `pending_`.
    auto state = state_mutex_.lock_ignoring_poison();
    if (state_mutex_.poisoned()) return preferences_fail(texts::kStateUnavailable);
    auto transaction = exact_file_.transaction();
    auto read = transaction.read();
    if (!read) return tl::unexpected(read_error(read.error()));
    auto loaded = load_config(std::move(*read));
    if (!loaded) return tl::unexpected(loaded.error());
    OpaqueConfig& config = loaded->config;
    // A stored value the other client wrote and that this commit replaces does not block it;
    // only a commit that leaves the inputs invalid fails (the digest after, below).
    if (auto before = config_connection_digest(config)) digests.before = *before;
    std::optional<std::string> authority_before;
    if (auto authority = canonical_authority(config.get(keys::kManagementUrl))) {
      authority_before = *authority;
    }
    for (const auto& [key, value] : pending_->items()) config.set(key, value);
    // The stored owner digest belongs to a management authority. When a staged URL changes the
    // canonical authority, or gives one where none could be read before, the digest is removed in
    // the same write; a new URL with the same authority keeps it.
    if (pending_->contains(std::string(keys::kManagementUrl))) {
      std::optional<std::string> authority_after;
      if (auto authority = canonical_authority(config.get(keys::kManagementUrl))) {
        authority_after = *authority;
      }
      if (authority_before != authority_after) config.remove(keys::kOwnerPrincipalDigest);
    }
    // Computed before the write, so invalid inputs end the commit with the file untouched and the
    // staged values kept.
    auto after = config_connection_digest(config);
    if (!after) return tl::unexpected(after.error());
    digests.after = *after;
    // A configuration that load_config migrated is written even if nothing is staged. With neither
    // a migration nor a staged value, the commit writes nothing.
    if (!pending_->empty() || loaded->migrated) {
      if (auto written = transaction.write(config); !written) {
        return tl::unexpected(write_error(written.error()));
      }
    }
    // Everything that can return early lies above, so the staged values are cleared only after
    // success and a failed commit can be tried again.
    transaction.end();
    *pending_ = Json::object();
  }
  // Runs after the block has released the state mutex, so an observer may call back into these
  // preferences. Without an earlier digest no comparison is possible, and the inputs count as
  // changed.
  if (!digests.before) {
    notify_observers();
  } else {
    stop_sessions_for_changed_inputs(*digests.before, digests.after);
  }
  return {};
}

// Covers the committed file only; staged values do not alter it.
tl::expected<ConnectionDigest, OrvaneError> OrvanePreferences::connection_fingerprint() const {
  auto loaded = load_committed();
  if (!loaded) return tl::unexpected(loaded.error());
  return config_connection_digest(loaded->config);
}

void OrvanePreferences::stop_sessions_for_changed_inputs(const ConnectionDigest& before,
                                                         const ConnectionDigest& after) const {
  if (before == after) return;
  notify_observers();
}

// Collects the live observers under the mutex and calls them after releasing it, so an observer
// can register another one without deadlock. The shared pointers in `live` keep each one alive
// through its call.
void OrvanePreferences::notify_observers() const {
  std::vector<std::shared_ptr<ConnectionInputsObserver>> live;
  {
    std::lock_guard lock(observers_->mutex);
    auto& list = observers_->observers;
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : list) {
      // An observer can still expire between the sweep above and this line, so the result of lock
      // has to be checked.
      if (auto observer = weak.lock()) live.push_back(std::move(observer));
    }
  }
  for (const auto& observer : live) observer->on_connection_inputs_changed();
}

// Compares the file as it is now with the digest from before the commit. If either is unavailable,
// nobody is notified.
void OrvanePreferences::stop_sessions_if_failed_commit_became_visible(
    const std::optional<ConnectionDigest>& prior) const {
  if (!prior) return;
  if (auto now = connection_fingerprint()) stop_sessions_for_changed_inputs(*prior, *now);
}

// Reaches commits made through any preferences object of the same file in this process. Duplicates
// are not filtered: an observer registered twice is called twice.
void OrvanePreferences::register_connection_observer(
    std::weak_ptr<ConnectionInputsObserver> observer) const {
  std::lock_guard lock(observers_->mutex);
  std::erase_if(observers_->observers, [](const auto& weak) { return weak.expired(); });
  observers_->observers.push_back(std::move(observer));
}

tl::expected<ClientConnectionInputs, OrvaneError>
OrvanePreferences::client_config_with_fingerprint() const {
  // Every field below comes from this single load, so the fingerprint and the decoded keys
  // describe the same file content.
  auto loaded = load_committed();
  if (!loaded) return tl::unexpected(loaded.error());
  const OpaqueConfig& config = loaded->config;
  auto endpoint = durable_endpoint(config.get(keys::kManagementUrl));
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (endpoint->empty()) return preferences_fail(texts::kManagementMissing);
  auto psk = read_text(config.get(keys::kPreSharedKey));
  if (!psk) return tl::unexpected(psk.error());
  const secret::String psk_text(*psk);
  secret::wipe(psk->data(), psk->size());
  auto lazy = read_bool(config.get(keys::kLazyConnectionEnabled));
  if (!lazy) return tl::unexpected(lazy.error());
  const Json* stored_key = config.get(keys::kPrivateKey);
  // An absent, null or empty key means that the identity was never created; a value of another
  // type and a text that does not decode each get their own error.
  if (stored_key == nullptr || stored_key->is_null())
    return preferences_fail(texts::kIdentityMissing);
  if (!stored_key->is_string()) return preferences_fail(texts::kInvalidType);
  const secret::String key_text(stored_key->get_ref<const std::string&>());
  if (key_text.empty()) return preferences_fail(texts::kIdentityMissing);

  ClientConnectionInputs inputs;
  // Hashed from the stored texts rather than the decoded keys, through the same function a commit
  // uses.
  inputs.fingerprint = connection_digest(*endpoint, psk_text.reveal(), key_text.reveal());
  auto private_key = decode_wireguard_key(key_text.reveal());
  if (!private_key) return preferences_fail(texts::kIdentityEncoding);
  inputs.private_key = *private_key;
  // An empty pre-shared key is valid and leaves the field at its default.
  if (!psk_text.empty()) {
    auto pre_shared_key = decode_wireguard_key(psk_text.reveal());
    if (!pre_shared_key) return preferences_fail(texts::kPreSharedKeyEncoding);
    inputs.pre_shared_key = *pre_shared_key;
  }
  // Moved only now, because the fingerprint above still needed the endpoint.
  inputs.management_url = std::move(*endpoint);
  inputs.local_lazy_connection_enabled = *lazy;
  return inputs;
}

}  // namespace orvane::profile
