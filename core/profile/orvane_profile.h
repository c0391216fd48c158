// One configuration file opened as the device profile: it owns the file's preferences, stands
// for the device identity stored in it, and resolves the route-selection scope of the profile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/profile/orvane_error.h"
#include "core/profile/preferences.h"
#include "core/profile/state_namespace.h"
#include "lib/secret/secret.h"

namespace orvane::profile {

// Shared by every profile of one file and by the tenant store's removal of that file; the
// profile never takes it, holding it keeps it alive.
struct SaveLock {
  std::binary_semaphore permit{1};
};

// The save lock of a transaction key: one object per key while any holder keeps it.
std::shared_ptr<SaveLock> shared_save_lock(const std::filesystem::path& transaction_key);

// A new X25519 private key (RFC 7748 clamping) as standard base64 with padding.
secret::String generate_device_private_key();

struct OwnerBinding {
  std::string management_authority;
  std::string owner_principal_digest;
};

class OrvaneProfile {
 public:
  // `records` is the tenant and selection store's view of selection records; the two migration
  // operations need it.
  static tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> open(
      const std::filesystem::path& config_path, std::shared_ptr<SelectionRecords> records = {});

  std::shared_ptr<OrvanePreferences> preferences() const { return preferences_; }
  const std::shared_ptr<SaveLock>& save_lock() const { return save_lock_; }

  // Creates the device key once; an existing key is never replaced.
  tl::expected<void, OrvaneError> ensure_device_identity();
  static tl::expected<void, OrvaneError> ensure_device_identity_inner(const ExactFile& file);

  tl::expected<std::optional<std::string>, OrvaneError> selected_account_id() const;
  tl::expected<secret::String, OrvaneError> device_private_key_b64() const;
  // Every failure reads as no binding.
  std::optional<OwnerBinding> bound_owner_binding() const;
  // The same binding, but a file that exists and cannot be read or parsed is a failure, not
  // "no binding": an owner guard must not pass a bound profile it could not read.
  tl::expected<std::optional<OwnerBinding>, OrvaneError> read_owner_binding() const;

  tl::expected<std::pair<SelectionScope, ConnectionDigest>, OrvaneError> selection_scope(
      std::string_view state_base_path) const;
  tl::expected<SelectionMigrationInspection, OrvaneError> inspect_selection_migration(
      std::string_view state_base_path);
  tl::expected<void, OrvaneError> resolve_selection_migration(
      std::string_view state_base_path, std::string_view inspection_id,
      const SelectionMigrationChoice& choice);

 private:
  OrvaneProfile(std::shared_ptr<OrvanePreferences> preferences, std::shared_ptr<SaveLock> lock,
                std::shared_ptr<SelectionRecords> records)
      : preferences_(std::move(preferences)),
        save_lock_(std::move(lock)),
        records_(std::move(records)) {}

  const ExactFile& file() const { return preferences_->exact_file(); }

  std::shared_ptr<OrvanePreferences> preferences_;
  std::shared_ptr<SaveLock> save_lock_;
  std::shared_ptr<SelectionRecords> records_;
};

}  // namespace orvane::profile
