// The durable multi-tenant store: one profile per enrolled tenant under "tenants/", the
// active-tenant pointer, the offline cache of tenant names, the owner bound to each management
// server, and the staged enrolment operations that commit new profiles. Every operation runs on
// the caller's thread under the store lock: a process-wide mutex per canonical root, then an
// exclusive advisory lock on ".tenant-store.lock".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/api_types.h"
#include "core/base/orvane_error.h"
#include "core/profile/orvane_profile.h"
#include "core/profile/state_namespace.h"
#include "core/store/json_io.h"
#include "core/store/pending_enrolment.h"
#include "core/store/state_namespace.h"

namespace orvane::store {

using profile::OrvaneProfile;
using tenant_list::TenantInfo;

enum class TenantStoreError {
  TenantBaseDirInvalid,
  StateBasePathInvalid,
  AccountIdInvalid,
  AccountIdSanitizesEmpty,
  ProfileOwnedByOtherAccount,
  NotEnrolled,
  AlreadyEnrolled,
  ProfileKeyMismatch,
  ProfileUnreadable,
  ProfileOpenFailed,
  Io,
  SelectionRemoveFailed,
  ConflictingOwners,
  PendingEnrolmentUnreadable,
  TenantOperationConflict,
  ActiveTenantCommitIndeterminate,
};

std::string_view text(TenantStoreError error);
// The core API error: four kinds keep their own case, every other kind is a configuration error
// carrying its text.
OrvaneError to_orvane_error(TenantStoreError error);

// The single failure of the owner and name operations the authentication facade uses.
struct StoreAccessError {
  std::string_view text() const { return "tenant store lookup failed"; }
  friend bool operator==(StoreAccessError, StoreAccessError) = default;
};

struct LegacyStampSummary {
  std::uint64_t stamped = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const LegacyStampSummary&, const LegacyStampSummary&) = default;
};

struct Membership {
  std::string account_id;
  std::string name;
};

struct EnrollmentMerge {
  std::vector<bool> enrolled;
  bool names_not_persisted = false;
};

namespace tenant_store {

inline constexpr std::size_t kMaxAccountIdBytes = 64;

// 1 to 64 bytes, and a non-empty profile name.
tl::expected<void, TenantStoreError> check_account_id(std::string_view account_id);
// The id without every character that is not a Unicode letter or digit, '-' or '_'.
tl::expected<std::string, TenantStoreError> sanitize_profile_name(std::string_view account_id);
// "SelectedAccountID" straight from the file: none when the file is missing or the value is
// missing, null or empty; `ProfileUnreadable` otherwise when it is not a text.
tl::expected<std::optional<std::string>, TenantStoreError> read_selected_account_id(
    const std::filesystem::path& path);
std::shared_ptr<std::mutex> shared_store_lock(const std::filesystem::path& canonical_root);

}  // namespace tenant_store

class TenantStore;

// Releases the file lock, then the mutex.
class TenantStoreLockGuard {
 public:
  TenantStoreLockGuard(TenantStoreLockGuard&& other) noexcept;
  TenantStoreLockGuard& operator=(TenantStoreLockGuard&&) = delete;
  ~TenantStoreLockGuard();

 private:
  friend class TenantStore;
  TenantStoreLockGuard(std::unique_lock<std::mutex> mutex, int fd)
      : mutex_(std::move(mutex)), fd_(fd) {}
  std::unique_lock<std::mutex> mutex_;
  int fd_;
};

class TenantStore {
 public:
  // Exported operations: run inside the panic containment, failures converted for the host.
  static tl::expected<std::shared_ptr<TenantStore>, OrvaneError> create(
      std::string_view tenant_base_dir, std::string_view state_base_path);
  tl::expected<std::optional<TenantInfo>, OrvaneError> current_tenant();
  tl::expected<std::vector<TenantInfo>, OrvaneError> list_enrolled_tenants();
  tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> open_tenant_profile(
      std::string_view account_id);
  tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> switch_tenant(
      std::string_view account_id);
  // Blocks on the profile's save lock: never call it from a task of the core's runtime.
  tl::expected<void, OrvaneError> forget_tenant(std::string_view account_id);

  // The same operations with the store's own error.
  static tl::expected<std::shared_ptr<TenantStore>, TenantStoreError> open(
      std::string_view tenant_base_dir, std::string_view state_base_path);
  tl::expected<std::optional<TenantInfo>, TenantStoreError> current_tenant_inner();
  tl::expected<std::vector<TenantInfo>, TenantStoreError> list_enrolled_tenants_inner();
  tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> open_tenant_profile_inner(
      std::string_view account_id);
  tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> switch_tenant_inner(
      std::string_view account_id);
  tl::expected<void, TenantStoreError> forget_tenant_inner(std::string_view account_id);

  TenantStore(const TenantStore&) = delete;
  TenantStore& operator=(const TenantStore&) = delete;
  ~TenantStore();

  const std::filesystem::path& canonical_root() const { return canonical_root_; }
  const std::shared_ptr<profile::StateNamespace>& state_namespace() const { return namespace_; }
  std::filesystem::path tenants_dir() const { return canonical_root_ / "tenants"; }
  // "TenantStore { canonical_root: ..., namespace: ... }".
  std::string log_form() const;

  // Internal operations; `_locked` ones require the store lock.
  tl::expected<TenantStoreLockGuard, TenantStoreError> lock_store();
  tl::expected<bool, TenantStoreError> is_enrolled(std::string_view account_id);
  tl::expected<bool, TenantStoreError> is_enrolled_locked(std::string_view account_id);
  std::filesystem::path profile_path(std::string_view profile_name) const;
  tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> open_profile_checked(
      const std::filesystem::path& path, std::string_view account_id);
  tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> resolve_profile_locked(
      std::string_view account_id, const std::filesystem::path& path);
  tl::expected<std::string, TenantStoreError> display_name_for(std::string_view account_id);
  tl::expected<json_io::Json, TenantStoreError> read_known_tenants();
  tl::expected<std::optional<std::string>, TenantStoreError> active_account_id_locked();
  tl::expected<void, TenantStoreError> write_active_pointer(
      const std::optional<std::string>& account_id);
  tl::expected<void, TenantStoreError> repair_active_pointer_durability();

  // Owner bindings and names, for the authentication facade's membership listing.
  tl::expected<LegacyStampSummary, StoreAccessError> stamp_legacy_owner(
      std::string_view authority, std::string_view principal);
  tl::expected<std::optional<std::string>, StoreAccessError> bound_owner_digest_for(
      std::string_view authority);
  tl::expected<EnrollmentMerge, StoreAccessError> merge_membership_names(
      const std::vector<Membership>& memberships);
  tl::expected<bool, TenantStoreError> has_enrolled_slot_for_authority(std::string_view authority);

  // Staged enrolments; none writes the active pointer.
  tl::expected<OperationLookup, TenantStoreError> create_pending_enrolment(
      const PendingEnrolment& record);
  tl::expected<OperationLookup, TenantStoreError> update_pending_enrolment(
      const PendingEnrolment& record);
  tl::expected<OperationLookup, TenantStoreError> enrolment_operation(
      std::string_view operation_id);
  // Ends an operation whose registration management refused outright: removes its record (and a
  // legacy singleton of the same operation) so nothing of it, its device key included, stays.
  // Only a record that agrees with `record` and has not reached the verified phase is removed; a
  // published or absent operation is left as it is; another record under the id conflicts.
  tl::expected<void, TenantStoreError> discard_refused_enrolment(const PendingEnrolment& record);
  tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> publish_consumed_enrolment(
      const PendingEnrolment& record, std::string_view management_url, std::string_view authority);

  enum class Binding { None = 0, Matching = 1, Conflicting = 2 };
  tl::expected<Binding, TenantStoreError> existing_matching_binding(
      const std::filesystem::path& path, const PendingEnrolment& record,
      std::string_view authority);
  tl::expected<void, TenantStoreError> reset_selection_locked(std::string_view account_id,
                                                              std::string_view authority);
  tl::expected<void, TenantStoreError> pre_commit_ownership_check(
      const std::filesystem::path& path, std::string_view account_id);
  tl::expected<void, TenantStoreError> commit_profile_locked(
      const std::filesystem::path& path, std::string_view account_id,
      std::string_view display_name, std::string_view private_key,
      const json_io::Json& management_url, const std::optional<std::string>& owner_digest);

 private:
  TenantStore(std::filesystem::path canonical_root, std::shared_ptr<profile::StateNamespace> ns,
              std::shared_ptr<std::mutex> store_mutex, int lock_fd);

  tl::expected<std::string, TenantStoreError> display_name_with(const json_io::Json& known,
                                                                std::string_view account_id);
  tl::expected<void, TenantStoreError> remove_selection_files(std::string_view account_id);
  std::filesystem::path pointer_path() const { return canonical_root_ / "active_tenant"; }
  std::filesystem::path names_path() const { return canonical_root_ / "known_tenants"; }

  std::filesystem::path canonical_root_;
  std::shared_ptr<profile::StateNamespace> namespace_;
  std::shared_ptr<std::mutex> store_mutex_;
  int lock_fd_;
  std::shared_ptr<FileSelectionRecords> records_;
};

}  // namespace orvane::store
