/*
 * Keeps one profile file per tenant under a canonical root, beside a JSON cache of tenant names
 * and a pointer to the active tenant, and takes an enrolment from pending record to committed
 * profile and receipt. Operations that report OrvaneError run through contained(), which converts
 * store errors and exceptions. Work on the files happens under the guard from lock_store(), an
 * in-process mutex plus a file lock; methods ending in _locked expect the caller to hold it, since
 * the mutex is not recursive. Selection files belong to the state namespace, whose own lock is
 * taken inside the store lock.
 */
#include "core/store/tenant_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/mgmt_client/config/exact_file.h"
#include "core/profile/config_schema.h"
#include "core/profile/endpoint.h"
#include "core/profile/shared_registry.h"
#include "core/store/digest.h"
#include "core/store/selection_path.h"
#include "core/store/store_log.h"
#include "lib/files/files.h"

namespace orvane::store {
namespace fs = std::filesystem;
using json_io::Json;
using pending_enrolment::RecordError;
namespace config = mgmt_client::config;
namespace keys = profile::keys;

namespace {

constexpr std::string_view kTenantsDir = "tenants";
// Lies directly under the root and not among the profiles, so listing the profile directory does
// not meet it.
constexpr std::string_view kLockName = ".tenant-store.lock";
// The pointer is a few dozen bytes and the name cache a few kilobytes; far larger files are
// damage and read as no pointer and no cached names.
constexpr std::size_t kPointerCap = 64 * 1024;
constexpr std::size_t kNamesCap = 4 * 1024 * 1024;

// Both overloads return tl::unexpected, which converts to whichever expected type the calling
// function returns.
tl::unexpected<TenantStoreError> fail(TenantStoreError error) {
  return tl::unexpected(error);
}

// There is no default label, so the compiler can warn when RecordError gains a case; the return
// after the switch covers a value outside the enumerators.
TenantStoreError convert(RecordError error) {
  switch (error) {
    case RecordError::Io: return TenantStoreError::Io;
    case RecordError::Unreadable: return TenantStoreError::PendingEnrolmentUnreadable;
    case RecordError::Conflict: return TenantStoreError::TenantOperationConflict;
  }
  return TenantStoreError::Io;
}

tl::unexpected<TenantStoreError> fail(RecordError error) {
  return tl::unexpected(convert(error));
}

// Runs an exported operation inside the panic containment and converts its failure.
template <typename F>
auto contained(F&& body)
    -> tl::expected<typename std::invoke_result_t<F>::value_type, OrvaneError> {
  using Value = typename std::invoke_result_t<F>::value_type;
  // The error conversion runs inside the try as well, because it builds strings and can throw too.
  try {
    auto result = body();
    if (!result) return tl::unexpected(to_orvane_error(result.error()));
    // A void result has no value to move out, and the branch not taken is not instantiated.
    if constexpr (std::is_void_v<Value>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (...) {
    // The payload may carry input; it is dropped.
    return tl::unexpected(OrvaneError::Panic());
  }
}

// Trailing separators do not name a further component.
fs::path without_trailing_separators(fs::path path) {
  // A path that ends in a separator has an empty filename, so "/a/b/" becomes "/a/b". The root "/"
  // also has an empty filename but no relative part, and that test ends the loop there.
  while (!path.empty() && path.filename().empty() && path.has_relative_path()) {
    path = path.parent_path();
  }
  return path;
}

// The length test must come before compare: for a name shorter than four bytes, size() - 4 wraps
// to a huge position and compare throws std::out_of_range.
bool is_profile_entry(const fs::path& path) {
  const std::string name = path.filename().native();
  return profile::is_utf8(name) && name.size() >= 4 &&
         name.compare(name.size() - 4, 4, ".cfg") == 0;
}

// Directory entries in the order the directory yields them; none when it does not exist.
tl::expected<std::optional<std::vector<fs::path>>, std::error_code> list_directory(
    const fs::path& dir) {
  // The error_code overloads report a failing directory as a value instead of an exception. An
  // absent directory is kept apart from an empty one, although the callers here treat both as
  // having no profiles.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<fs::path>>{};
    return tl::unexpected(ec);
  }
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(ec);
    out.push_back(it->path());
  }
  // An increment that fails makes the iterator equal to the end iterator, so the loop can stop
  // exactly as it does after the last entry. This check tells the two apart; without it a listing
  // cut short would pass for a complete one.
  if (ec) return tl::unexpected(ec);
  return std::optional<std::vector<fs::path>>(std::move(out));
}

// Missing, of another type and empty all read as none, so a profile with an empty owner digest
// counts as having no owner.
std::optional<std::string> non_empty_string(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A missing name, or one too long to exist, is already gone.
bool remove_file(const fs::path& path) {
  // unlink takes away a symbolic link itself and leaves its target alone.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENAMETOOLONG;
}

std::string owner_digest(std::string_view authority, std::string_view principal) {
  std::string input(authority);
  // The zero byte marks where the authority ends. Without it "ab" with "c" and "a" with "bc" would
  // hash the same input. The digest is stored in profiles and compared later, so a change to this
  // layout would stop existing owners from matching.
  input.push_back('\0');
  input.append(principal);
  return digest::sha256_hex(input);
}

// The canonical authority of a configuration's "ManagementURL", or none.
std::optional<std::string> authority_of(const config::OpaqueConfig& document) {
  auto authority = profile::canonical_authority(document.get(keys::kManagementUrl));
  if (!authority) return std::nullopt;
  return std::move(*authority);
}

}  // namespace

// The wording is fixed and carries no path or id, because to_orvane_error passes it on to callers.
// The last return serves a value outside the enumerators.
std::string_view text(TenantStoreError error) {
  switch (error) {
    case TenantStoreError::TenantBaseDirInvalid: return "tenant base directory is invalid";
    case TenantStoreError::StateBasePathInvalid: return "state base path is invalid";
    case TenantStoreError::AccountIdInvalid: return "account id is invalid";
    case TenantStoreError::AccountIdSanitizesEmpty: return "account id sanitizes to an empty name";
    case TenantStoreError::ProfileOwnedByOtherAccount:
      return "tenant profile path is owned by a different account";
    case TenantStoreError::NotEnrolled: return "tenant is not enrolled";
    case TenantStoreError::AlreadyEnrolled: return "tenant is already enrolled";
    case TenantStoreError::ProfileKeyMismatch: return "tenant profile does not match its store key";
    case TenantStoreError::ProfileUnreadable: return "tenant profile is unreadable";
    case TenantStoreError::ProfileOpenFailed: return "tenant profile could not be opened";
    case TenantStoreError::Io: return "tenant store I/O failed";
    case TenantStoreError::SelectionRemoveFailed:
      return "tenant store could not remove a selection file";
    case TenantStoreError::ConflictingOwners:
      return "two different owners are bound to one management server";
    case TenantStoreError::PendingEnrolmentUnreadable:
      return "pending tenant enrolment is unreadable";
    case TenantStoreError::TenantOperationConflict:
      return "tenant operation conflicts with durable state";
    case TenantStoreError::ActiveTenantCommitIndeterminate:
      return "active tenant commit is indeterminate";
  }
  return "tenant store I/O failed";
}

OrvaneError to_orvane_error(TenantStoreError error) {
  using Case = OrvaneError::Case;
  switch (error) {
    case TenantStoreError::NotEnrolled: return OrvaneError(Case::NotEnrolled);
    case TenantStoreError::AlreadyEnrolled: return OrvaneError(Case::AlreadyEnrolled);
    case TenantStoreError::TenantOperationConflict:
      return OrvaneError(Case::TenantOperationConflict);
    case TenantStoreError::ActiveTenantCommitIndeterminate:
      return OrvaneError(Case::ActiveTenantCommitIndeterminate);
    // The remaining errors share one case and differ only in their text, so a new enumerator lands
    // here silently unless it gets its own case above.
    default: return OrvaneError::Configuration(std::string(text(error)));
  }
}

namespace tenant_store {

// The name chooses the file but does not prove who owns it. Callers still compare the account id
// stored inside, as open_profile_checked and forget_tenant_inner do.
tl::expected<std::string, TenantStoreError> sanitize_profile_name(std::string_view account_id) {
  auto name = config::sanitized_username(account_id);
  if (!name) return fail(TenantStoreError::AccountIdSanitizesEmpty);
  return std::move(*name);
}

// Callers that pass this check dereference sanitize_profile_name for the same id without testing
// it again. That holds because the same call is made here, so keep the two together.
tl::expected<void, TenantStoreError> check_account_id(std::string_view account_id) {
  if (account_id.empty() || account_id.size() > kMaxAccountIdBytes) {
    return fail(TenantStoreError::AccountIdInvalid);
  }
  if (auto name = sanitize_profile_name(account_id); !name) return fail(name.error());
  return {};
}

// Separates "no id" from "cannot tell". An absent file and a missing, null or empty member give
// nullopt; content that does not parse and a member of another type give ProfileUnreadable.
// forget_tenant_inner depends on the difference: it passes the error on, but treats nullopt as a
// file owned by someone else.
tl::expected<std::optional<std::string>, TenantStoreError> read_selected_account_id(
    const fs::path& path) {
  // A plain read: the file's lock key is not needed to read one member.
  auto bytes = files::read_capped(path, config::kMaxConfigFileBytes);
  if (!bytes && bytes.error().kind == files::Error::Kind::NotRegularFile) {
    // A profile reached through a symbolic link is read the way the profile reads it.
    auto read = config::ExactFile::open(path).read();
    if (!read) return fail(TenantStoreError::ProfileUnreadable);
    if (!*read) return std::optional<std::string>{};
    // Puts the expected back into its value state, so that the parsing and wiping below serve this
    // way of reading as well.
    bytes = std::string();
    auto text = (*read)->to_vec();
    if (!text) return fail(TenantStoreError::ProfileUnreadable);
    bytes = std::move(*text);
  }
  if (!bytes) {
    if (bytes.error().kind == files::Error::Kind::NotFound) return std::optional<std::string>{};
    return fail(TenantStoreError::ProfileUnreadable);
  }
  auto document = config::OpaqueConfig::from_snapshot_slice(*bytes);
  // The bytes are the whole profile, private key included. They are wiped before the parse result
  // is looked at, so the failure return does not leave them in memory.
  secret::wipe(bytes->data(), bytes->size());
  if (!document) return fail(TenantStoreError::ProfileUnreadable);
  const Json* value = document->get(keys::kSelectedAccountId);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail(TenantStoreError::ProfileUnreadable);
  if (value->get_ref<const std::string&>().empty()) return std::optional<std::string>{};
  return std::optional<std::string>(value->get<std::string>());
}

std::shared_ptr<std::mutex> shared_store_lock(const fs::path& canonical_root) {
  // The key is the canonical root, so two spellings of one directory lead to the same entry. The
  // file lock alone does not keep threads apart: flock belongs to the open file description, and
  // two threads that use one store's descriptor would both be granted it.
  static profile::SharedRegistry<std::mutex> registry;
  return registry.get(canonical_root);
}

}  // namespace tenant_store

// Leaves -1 in the source, whose destructor then does nothing. Without that, moving the guard into
// the result of lock_store would release the file lock before the caller had it.
TenantStoreLockGuard::TenantStoreLockGuard(TenantStoreLockGuard&& other) noexcept
    : mutex_(std::move(other.mutex_)), fd_(std::exchange(other.fd_, -1)) {}

// The descriptor is unlocked but not closed, as it belongs to the store, which must outlive the
// guard. Were the mutex released first, another thread could lock the same descriptor and then
// lose that lock to the unlock here.
TenantStoreLockGuard::~TenantStoreLockGuard() {
  // The file lock first; the mutex is released after it, with the member.
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

// Takes over lock_fd: the destructor closes it, or lock_store does when it swaps in another. The
// selection records made here are shared by the profiles this store opens.
TenantStore::TenantStore(fs::path canonical_root, std::shared_ptr<profile::StateNamespace> ns,
                         std::shared_ptr<std::mutex> store_mutex, int lock_fd)
    : canonical_root_(std::move(canonical_root)),
      namespace_(std::move(ns)),
      store_mutex_(std::move(store_mutex)),
      lock_fd_(lock_fd),
      records_(std::make_shared<FileSelectionRecords>()) {}

TenantStore::~TenantStore() {
  ::close(lock_fd_);
}

// Spells out both paths, which the lines of store_log must not carry, so this text does not belong
// there.
std::string TenantStore::log_form() const {
  return "TenantStore { canonical_root: " + canonical_root_.string() +
         ", namespace: StateNamespace { base: " + namespace_->path().string() + " } }";
}

tl::expected<std::shared_ptr<TenantStore>, TenantStoreError> TenantStore::open(
    std::string_view tenant_base_dir, std::string_view state_base_path) {
  const fs::path base = without_trailing_separators(fs::path(std::string(tenant_base_dir)));
  // Compared after trailing separators are gone; "data/tenants/" would otherwise have an empty
  // filename and pass. The refusal keeps a caller who hands in the profile directory itself from
  // getting a second one nested in it.
  if (base.empty() || base.filename() == kTenantsDir) {
    return fail(TenantStoreError::TenantBaseDirInvalid);
  }
  // The directory has to exist first, because fs::canonical fails on a path that does not.
  if (!files::create_directories(base, 0700)) return fail(TenantStoreError::TenantBaseDirInvalid);
  std::error_code ec;
  fs::path root = fs::canonical(base, ec);
  // Every profile path is derived from the root as text; one that is not UTF-8 would make every
  // profile fail to open.
  if (ec || !profile::is_utf8(root.native())) return fail(TenantStoreError::TenantBaseDirInvalid);

  // Opened before the profile directory and the lock file are created, so an invalid state path
  // leaves neither of them behind.
  auto ns = profile::StateNamespace::open(fs::path(std::string(state_base_path)));
  if (!ns) return fail(TenantStoreError::StateBasePathInvalid);

  if (!files::create_directories(root / kTenantsDir, 0700)) return fail(TenantStoreError::Io);
  const fs::path lock_path = root / kLockName;
  // A lock file only this user's processes can open: one another user could open, they could
  // hold for ever.
  const auto opened = files::open_private_lock_file(lock_path);
  if (!opened) return fail(TenantStoreError::Io);
  const int fd = *opened;
  // Fetched in a statement of its own, because the next one moves the root away.
  auto mutex = tenant_store::shared_store_lock(root);
  return std::shared_ptr<TenantStore>(
      new TenantStore(std::move(root), std::move(*ns), std::move(mutex), fd));
}

tl::expected<std::shared_ptr<TenantStore>, OrvaneError> TenantStore::create(
    std::string_view tenant_base_dir, std::string_view state_base_path) {
  // Capturing by reference works because contained calls the body before it returns, while the
  // arguments are still alive. The same holds for the other wrappers below.
  return contained([&] { return open(tenant_base_dir, state_base_path); });
}

tl::expected<std::optional<TenantInfo>, OrvaneError> TenantStore::current_tenant() {
  return contained([&] { return current_tenant_inner(); });
}

tl::expected<std::vector<TenantInfo>, OrvaneError> TenantStore::list_enrolled_tenants() {
  return contained([&] { return list_enrolled_tenants_inner(); });
}

tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> TenantStore::open_tenant_profile(
    std::string_view account_id) {
  return contained([&] { return open_tenant_profile_inner(account_id); });
}

tl::expected<std::shared_ptr<OrvaneProfile>, OrvaneError> TenantStore::switch_tenant(
    std::string_view account_id) {
  return contained([&] { return switch_tenant_inner(account_id); });
}

tl::expected<void, OrvaneError> TenantStore::forget_tenant(std::string_view account_id) {
  return contained([&] { return forget_tenant_inner(account_id); });
}

// A thread that still holds a guard must not call this again: it would block on its own mutex.
// That is why is_enrolled has a separate _locked form for callers already inside. The mutex also
// protects lock_fd_, which the loop may replace.
tl::expected<TenantStoreLockGuard, TenantStoreError> TenantStore::lock_store() {
  std::unique_lock mutex(*store_mutex_);
  const fs::path lock_path = canonical_root_ / kLockName;
  // The number of rounds is limited, so a lock file that keeps being replaced ends in Io instead
  // of an endless loop.
  for (int round = 0; round < 8; ++round) {
    int rc;
    // A signal can interrupt a waiting flock with EINTR; that means try again, not failure.
    do {
      rc = ::flock(lock_fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(TenantStoreError::Io);
    // The file at the path may have been replaced while flock waited. A lock on the old file would
    // not keep out a process that opens the path now, so the descriptor counts only while it still
    // matches the path.
    if (files::still_at(lock_fd_, lock_path))
      return TenantStoreLockGuard(std::move(mutex), lock_fd_);
    // Another process put a fresh file in place of one others could open: the lock is the new
    // file's from now on.
    ::flock(lock_fd_, LOCK_UN);
    // Opened before the old descriptor is closed, so a failure here leaves lock_fd_ valid for the
    // next call and for the destructor.
    auto fresh = files::open_private_lock_file(lock_path);
    if (!fresh) return fail(TenantStoreError::Io);
    ::close(lock_fd_);
    lock_fd_ = *fresh;
  }
  return fail(TenantStoreError::Io);
}

// Expects a name from sanitize_profile_name, not a raw account id, which may contain a separator.
// The suffix is the one the directory listings look for.
fs::path TenantStore::profile_path(std::string_view profile_name) const {
  return canonical_root_ / kTenantsDir / (std::string(profile_name) + ".cfg");
}

tl::expected<bool, TenantStoreError> TenantStore::is_enrolled(std::string_view account_id) {
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  return is_enrolled_locked(account_id);
}

// An unusable account id is the one error here. A profile that is absent, does not open or names
// another account reads as not enrolled, and the reason is lost; a caller that needs it must use
// open_profile_checked.
tl::expected<bool, TenantStoreError> TenantStore::is_enrolled_locked(std::string_view account_id) {
  if (auto checked = tenant_store::check_account_id(account_id); !checked) {
    return fail(checked.error());
  }
  const fs::path path = profile_path(*tenant_store::sanitize_profile_name(account_id));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return open_profile_checked(path, account_id).has_value();
}

tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> TenantStore::open_profile_checked(
    const fs::path& path, std::string_view account_id) {
  if (!profile::is_utf8(path.native())) return fail(TenantStoreError::ProfileOpenFailed);
  // Hands over this store's records, so profiles opened through one store work on the same
  // selection records.
  auto opened = OrvaneProfile::open(path, records_);
  if (!opened) return fail(TenantStoreError::ProfileOpenFailed);
  auto selected = (*opened)->selected_account_id();
  if (!selected) return fail(TenantStoreError::ProfileUnreadable);
  // The id inside the file decides, not the file name. A profile without an id is a mismatch too.
  if (!*selected || **selected != account_id) return fail(TenantStoreError::ProfileKeyMismatch);
  return std::move(*opened);
}

// The path must be the one derived from account_id. The profile is opened twice: the first time
// only for the yes or no of is_enrolled_locked, the second time for the object to return.
tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> TenantStore::resolve_profile_locked(
    std::string_view account_id, const fs::path& path) {
  auto enrolled = is_enrolled_locked(account_id);
  if (!enrolled) return fail(enrolled.error());
  if (!*enrolled) return fail(TenantStoreError::NotEnrolled);
  return open_profile_checked(path, account_id);
}

tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError>
TenantStore::open_tenant_profile_inner(std::string_view account_id) {
  // The id is checked and the path derived before the lock is taken, so a bad id fails without
  // waiting for another holder.
  if (auto checked = tenant_store::check_account_id(account_id); !checked) {
    return fail(checked.error());
  }
  const fs::path path = profile_path(*tenant_store::sanitize_profile_name(account_id));
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  return resolve_profile_locked(account_id, path);
}

tl::expected<Json, TenantStoreError> TenantStore::read_known_tenants() {
  auto bytes = files::read_capped(names_path(), kNamesCap);
  if (!bytes) {
    // An absent, oversized or damaged cache reads as empty, and the next write replaces it. Other
    // read failures stay errors, because merge_membership_names writes back what it gets here:
    // taking a passing I/O error for an empty cache would erase the names already stored.
    if (bytes.error().kind == files::Error::Kind::NotFound ||
        bytes.error().kind == files::Error::Kind::TooLarge) {
      return Json::object();
    }
    return fail(TenantStoreError::Io);
  }
  auto parsed = json_io::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Reads the cache on each call, which suits a single lookup; the listing reads it once and uses
// display_name_with directly.
tl::expected<std::string, TenantStoreError> TenantStore::display_name_for(
    std::string_view account_id) {
  auto known = read_known_tenants();
  if (!known) return fail(known.error());
  return display_name_with(*known, account_id);
}

tl::expected<std::string, TenantStoreError> TenantStore::display_name_with(
    const Json& known, std::string_view account_id) {
  // A cached string wins, even an empty one, and then the profile is not opened at all. A cached
  // value of another type is ignored in favour of the profile.
  if (auto it = known.find(account_id); it != known.end() && it->is_string()) {
    return it->get<std::string>();
  }
  auto name = tenant_store::sanitize_profile_name(account_id);
  if (!name) return fail(name.error());
  auto opened = open_profile_checked(profile_path(*name), account_id);
  if (!opened) return fail(opened.error());
  auto read = (*opened)->preferences()->exact_file().read();
  if (!read) return fail(TenantStoreError::ProfileUnreadable);
  auto loaded = profile::load_config(std::move(*read));
  if (!loaded) return fail(TenantStoreError::ProfileUnreadable);
  const Json* tenant_name = loaded->config.get(keys::kTenantName);
  // A profile need not carry a name: a missing or null one is shown as an empty string, while
  // another type counts as damage.
  if (tenant_name == nullptr || tenant_name->is_null()) return std::string();
  if (!tenant_name->is_string()) return fail(TenantStoreError::ProfileUnreadable);
  return tenant_name->get<std::string>();
}

tl::expected<std::optional<std::string>, TenantStoreError> TenantStore::active_account_id_locked() {
  auto bytes = files::read_capped(pointer_path(), kPointerCap);
  if (!bytes) {
    if (bytes.error().kind == files::Error::Kind::NotFound ||
        bytes.error().kind == files::Error::Kind::TooLarge) {
      return std::optional<std::string>{};
    }
    // Kept apart from "no active tenant", because switch_tenant_inner reads the pointer back to
    // learn whether a failed write took effect.
    return fail(TenantStoreError::Io);
  }
  // A damaged pointer reads as no active tenant.
  auto parsed = json_io::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
  auto it = parsed->find("account_id");
  if (it == parsed->end() || !it->is_string()) return std::optional<std::string>{};
  std::string id = it->get<std::string>();
  // An id that could not be enrolled, such as an empty or overlong one, also reads as no active
  // tenant. Otherwise current_tenant_inner would fail on it in is_enrolled_locked.
  if (!tenant_store::check_account_id(id)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(id));
}

// Clearing does not delete the file: nullopt is written as a null account_id, which
// active_account_id_locked reads as none because it is not a string.
tl::expected<void, TenantStoreError> TenantStore::write_active_pointer(
    const std::optional<std::string>& account_id) {
  Json pointer = Json::object();
  pointer["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
  auto text = json_io::indented(pointer);
  if (!text) return fail(TenantStoreError::Io);
  if (!config::write_bytes_atomically(pointer_path(), *text)) return fail(TenantStoreError::Io);
  return {};
}

// For a pointer that already shows the wanted id although the write that put it there may have
// failed halfway. If the repair fails the new pointer is visible but may not survive a crash, and
// the indeterminate error says just that.
tl::expected<void, TenantStoreError> TenantStore::repair_active_pointer_durability() {
  if (!config::repair_parent_directory_durability(pointer_path())) {
    return fail(TenantStoreError::ActiveTenantCommitIndeterminate);
  }
  return {};
}

tl::expected<std::optional<TenantInfo>, TenantStoreError> TenantStore::current_tenant_inner() {
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  auto pointer = active_account_id_locked();
  if (!pointer) return fail(pointer.error());
  if (!*pointer) return std::optional<TenantInfo>{};
  auto enrolled = is_enrolled_locked(**pointer);
  if (!enrolled) return fail(enrolled.error());
  // A pointer to a tenant that is gone or does not open reads as no current tenant; the pointer
  // itself is left as it is.
  if (!*enrolled) return std::optional<TenantInfo>{};
  auto name = display_name_for(**pointer);
  if (!name) return fail(name.error());
  return std::optional<TenantInfo>(TenantInfo{**pointer, std::move(*name), true});
}

tl::expected<std::vector<TenantInfo>, TenantStoreError> TenantStore::list_enrolled_tenants_inner() {
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  auto entries = list_directory(tenants_dir());
  if (!entries) return fail(TenantStoreError::Io);
  std::vector<TenantInfo> out;
  // No profile directory simply means no tenants.
  if (!*entries) return out;
  // The name cache is read once per listing, when the first profile needs it.
  std::optional<Json> known;
  for (const fs::path& entry : **entries) {
    if (!is_profile_entry(entry)) continue;
    auto id = tenant_store::read_selected_account_id(entry);
    // A profile that cannot be read, or has no usable id, is left out without a log line, so one
    // damaged file does not hide the others.
    if (!id || !*id || (*id)->size() > tenant_store::kMaxAccountIdBytes) continue;
    // The id was just read from this file under the store lock: opening it is the whole check,
    // without reading the file a third time.
    if (!profile::is_utf8(entry.native()) || !OrvaneProfile::open(entry, records_)) continue;
    if (!known) {
      auto read = read_known_tenants();
      if (!read) return fail(read.error());
      known = std::move(*read);
    }
    auto name = display_name_with(*known, **id);
    if (!name) {
      // Errors that concern this one profile skip it, and the continue goes on with the next
      // entry. Others, such as Io, would affect the following entries as well and end the listing.
      switch (name.error()) {
        case TenantStoreError::AccountIdSanitizesEmpty:
        case TenantStoreError::ProfileKeyMismatch:
        case TenantStoreError::ProfileUnreadable:
        case TenantStoreError::ProfileOpenFailed:
          store_log::warn("skipping a tenant profile that did not resolve during listing");
          continue;
        default:
          return fail(name.error());
      }
    }
    out.push_back(TenantInfo{std::move(**id), std::move(*name), true});
  }
  // Two files can hold the same account id, since a cached name is returned without comparing the
  // path. The stable sort keeps such entries in directory order.
  std::stable_sort(out.begin(), out.end(), [](const TenantInfo& a, const TenantInfo& b) {
    return a.account_id < b.account_id;
  });
  return out;
}

tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError> TenantStore::switch_tenant_inner(
    std::string_view account_id) {
  if (auto checked = tenant_store::check_account_id(account_id); !checked) {
    return fail(checked.error());
  }
  const fs::path path = profile_path(*tenant_store::sanitize_profile_name(account_id));
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  auto enrolled = is_enrolled_locked(account_id);
  if (!enrolled) return fail(enrolled.error());
  if (!*enrolled) return fail(TenantStoreError::NotEnrolled);
  auto opened = open_profile_checked(path, account_id);
  if (!opened) return fail(opened.error());
  auto pointer = active_account_id_locked();
  if (!pointer) return fail(pointer.error());
  // With no active tenant the optional is empty and compares unequal, so control goes on to the
  // write. When the tenant is already active nothing is written, but an earlier switch may have
  // left the pointer visible and not yet durable, so the repair must succeed first.
  if (*pointer == account_id) {
    if (auto repaired = repair_active_pointer_durability(); !repaired) {
      return fail(repaired.error());
    }
    return opened;
  }
  const std::optional<std::string> target(std::in_place, account_id);
  // Two attempts. Say the pointer shows "a" and the target is "b": the first write fails and "a"
  // is read back, so the write is tried again. If that fails too but "b" is read back, the pointer
  // is repaired and the switch succeeds. If "a" is still there, the result is Io.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (write_active_pointer(target)) return resolve_profile_locked(account_id, path);
    // A failed write may still have become visible: the pointer says.
    auto now = active_account_id_locked();
    // After a failed write and a failed read there is no telling which tenant the pointer names.
    if (!now) return fail(TenantStoreError::ActiveTenantCommitIndeterminate);
    if (*now == account_id) {
      auto resolved = resolve_profile_locked(account_id, path);
      if (!resolved) return fail(resolved.error());
      if (auto repaired = repair_active_pointer_durability(); !repaired) {
        return fail(repaired.error());
      }
      return resolved;
    }
  }
  return fail(TenantStoreError::Io);
}

namespace {

// Waits for the save lock of one configuration path by blocking the calling thread.
class SaveLockHold {
 public:
  // The matching release is in the destructor, so each early return of the holder gives the permit
  // back.
  explicit SaveLockHold(std::shared_ptr<profile::SaveLock> lock) : lock_(std::move(lock)) {
    lock_->permit.acquire();
  }
  // A copy would release the same permit a second time.
  SaveLockHold(const SaveLockHold&) = delete;
  SaveLockHold& operator=(const SaveLockHold&) = delete;
  ~SaveLockHold() { lock_->permit.release(); }

 private:
  // Shared ownership keeps the lock object alive until the permit has been released.
  std::shared_ptr<profile::SaveLock> lock_;
};

}  // namespace

tl::expected<void, TenantStoreError> TenantStore::forget_tenant_inner(std::string_view account_id) {
  if (auto checked = tenant_store::check_account_id(account_id); !checked) {
    return fail(checked.error());
  }
  const fs::path path = profile_path(*tenant_store::sanitize_profile_name(account_id));
  // Taken before the store lock, so waiting for a running save does not hold up other users of the
  // store. Held until the end, it keeps a save under the same lock from writing the file back
  // during the removal.
  SaveLockHold save_lock(profile::shared_save_lock(config::transaction_key(path)));
  auto guard = lock_store();
  if (!guard) return fail(guard.error());

  struct stat st {};
  // A file that is not there is no error: the steps below still clear what an interrupted removal
  // left. When it is there, its stored id must match, because the path comes from a sanitized name
  // and may belong to another account.
  if (::stat(path.c_str(), &st) == 0) {
    auto owner = tenant_store::read_selected_account_id(path);
    if (!owner) return fail(owner.error());
    if (!*owner || **owner != account_id) {
      return fail(TenantStoreError::ProfileOwnedByOtherAccount);
    }
  }
  auto pointer = active_account_id_locked();
  if (!pointer) return fail(pointer.error());
  // The pointer is cleared before the profile is deleted. If the deletion then fails, the tenant
  // is enrolled but not active, rather than active with its profile gone.
  if (*pointer == account_id) {
    if (!write_active_pointer(std::nullopt)) return fail(TenantStoreError::Io);
  }
  if (!remove_file(path)) return fail(TenantStoreError::Io);

  // The cached name goes too; a cache that cannot be read or written is left as it is.
  if (auto known = read_known_tenants(); known && known->contains(account_id)) {
    config::swap_remove(*known, account_id);
    if (auto text = json_io::indented(*known)) {
      (void)config::write_bytes_atomically(names_path(), *text);
    }
  }
  // Comes last, so an error from here means that the profile itself is already gone. Calling
  // forget again repeats this step, since a missing profile is accepted.
  return remove_selection_files(account_id);
}

tl::expected<void, TenantStoreError> TenantStore::remove_selection_files(
    std::string_view account_id) {
  // Taken while the store lock is held, as in reset_selection_locked; keep that order, since the
  // opposite one could deadlock.
  auto ns_guard = namespace_->lock();
  if (!ns_guard) return fail(TenantStoreError::Io);
  const fs::path dir = namespace_->path().parent_path();
  const std::string base = namespace_->path().filename().native();
  auto entries = list_directory(dir);
  if (!entries) return fail(TenantStoreError::Io);
  // Without a base name there is no prefix that ties a file to this namespace, so nothing is
  // removed.
  if (!*entries || base.empty()) return {};

  const std::string legacy_prefix = base + ".tenant." + selection_path::hex_encode(account_id);
  // Matches are collected first and deleted afterwards, so a failing lstat ends the call before a
  // file has been removed.
  std::vector<fs::path> doomed;
  for (const fs::path& entry : **entries) {
    struct stat st {};
    // lstat looks at the link and not its target, in keeping with remove_file, which deletes the
    // link. An entry that vanished since the listing needs no removal.
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(TenantStoreError::Io);
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const std::string name = entry.filename().native();
    if (!profile::is_utf8(name)) continue;
    bool matches = false;
    if (name.compare(0, legacy_prefix.size(), legacy_prefix) == 0) {
      const std::string_view tail = std::string_view(name).substr(legacy_prefix.size());
      // The whole tail must match, not just the prefix. The encoded form of "ab" begins that of
      // "abc", so a prefix test alone would delete the files of "abc" when "ab" is forgotten.
      matches = tail == selection_path::kRecordTail || selection_path::is_archive_tail(tail);
    }
    // Names in the scoped form are split with the account id as input. They may also end in the
    // migration tail, which is not accepted for the legacy form above.
    if (!matches) {
      if (auto split = selection_path::split_scoped_name(name, base, account_id)) {
        matches = split->tail == selection_path::kRecordTail ||
                  split->tail == selection_path::kMigrationTail ||
                  selection_path::is_archive_tail(split->tail);
      }
    }
    if (matches) doomed.push_back(entry);
  }
  for (const fs::path& entry : doomed) {
    if (!remove_file(entry)) return fail(TenantStoreError::SelectionRemoveFailed);
  }
  return {};
}

// Writes the owner digest into profiles of this authority that have none yet. Trouble with a
// single file is counted in the summary and the loop goes on; the call itself fails only when the
// lock or the directory listing does.
tl::expected<LegacyStampSummary, StoreAccessError> TenantStore::stamp_legacy_owner(
    std::string_view authority, std::string_view principal) {
  LegacyStampSummary summary;
  // Without a principal there is no owner to record, so the summary is returned before the lock is
  // taken.
  if (principal.empty()) return summary;
  const std::string digest_text = owner_digest(authority, principal);
  auto guard = lock_store();
  if (!guard) return tl::unexpected(StoreAccessError{});
  auto entries = list_directory(tenants_dir());
  if (!entries) return tl::unexpected(StoreAccessError{});
  if (!*entries) return summary;
  for (const fs::path& entry : **entries) {
    if (!is_profile_entry(entry)) continue;
    const auto file = config::ExactFile::open(entry);
    // Reading and writing go through one transaction, so what is written back is the document just
    // checked, plus the digest.
    auto transaction = file.transaction();
    auto read = transaction.read();
    if (!read) {
      ++summary.failed;
      continue;
    }
    if (!*read) {
      ++summary.skipped;
      continue;
    }
    config::OpaqueConfig& document = **read;
    const auto profile_authority = authority_of(document);
    // A digest already present is kept, whichever owner it names. A second run therefore counts a
    // stamped profile as skipped.
    if (!profile_authority || *profile_authority != authority ||
        non_empty_string(document.get(keys::kOwnerPrincipalDigest))) {
      ++summary.skipped;
      continue;
    }
    document.set(keys::kOwnerPrincipalDigest, Json(digest_text));
    if (transaction.write(document)) {
      ++summary.stamped;
    } else {
      ++summary.failed;
    }
  }
  return summary;
}

tl::expected<std::optional<std::string>, StoreAccessError> TenantStore::bound_owner_digest_for(
    std::string_view authority) {
  auto guard = lock_store();
  if (!guard) return tl::unexpected(StoreAccessError{});
  auto entries = list_directory(tenants_dir());
  if (!entries) return tl::unexpected(StoreAccessError{});
  std::optional<std::string> found;
  if (!*entries) return found;
  for (const fs::path& entry : **entries) {
    if (!is_profile_entry(entry)) continue;
    // A profile that cannot be read is skipped: one damaged profile must not stop every listing.
    auto document = config::OpaqueConfig::read_file(entry);
    if (!document) continue;
    auto bound = non_empty_string(document->get(keys::kOwnerPrincipalDigest));
    if (!bound) continue;
    const auto profile_authority = authority_of(*document);
    if (!profile_authority || *profile_authority != authority) continue;
    // The first digest found is the candidate, and later ones must equal it. Profiles with A and A
    // give A, none at all gives nullopt, and A and B give an error, because picking one would
    // depend on directory order.
    if (!found) {
      found = std::move(bound);
    } else if (*found != *bound) {
      return tl::unexpected(StoreAccessError{});
    }
  }
  return found;
}

tl::expected<EnrollmentMerge, StoreAccessError> TenantStore::merge_membership_names(
    const std::vector<Membership>& memberships) {
  auto guard = lock_store();
  if (!guard) return tl::unexpected(StoreAccessError{});
  // The whole batch is checked before a file is read, so one bad id rejects it with no name
  // written.
  for (const auto& membership : memberships) {
    if (membership.account_id.empty() ||
        membership.account_id.size() > tenant_store::kMaxAccountIdBytes) {
      return tl::unexpected(StoreAccessError{});
    }
  }
  // Answers are added in the order of the memberships, duplicates included, so the caller can
  // match them by position.
  EnrollmentMerge merge;
  for (const auto& membership : memberships) {
    auto enrolled = is_enrolled_locked(membership.account_id);
    // Reached by an id that passed the length check above but sanitizes to an empty name. The
    // cache is still untouched at this point.
    if (!enrolled) return tl::unexpected(StoreAccessError{});
    merge.enrolled.push_back(*enrolled);
  }
  // Names are a convenience beside the enrolment answers: a cache that cannot be read or written
  // sets the flag, and the answers are still returned.
  auto known = read_known_tenants();
  if (!known) {
    merge.names_not_persisted = true;
    return merge;
  }
  // Names of tenants outside the batch stay in the cache. When an id occurs twice, the last name
  // wins.
  for (const auto& membership : memberships) (*known)[membership.account_id] = membership.name;
  auto text = json_io::indented(*known);
  if (!text || !config::write_bytes_atomically(names_path(), *text)) {
    merge.names_not_persisted = true;
  }
  return merge;
}

// Stricter than the listing: a profile that cannot be read or attributed is an error, because it
// might belong to this authority and "no" would be a guess. A match met before such a profile
// still answers true.
tl::expected<bool, TenantStoreError> TenantStore::has_enrolled_slot_for_authority(
    std::string_view authority) {
  auto guard = lock_store();
  if (!guard) return fail(guard.error());
  auto entries = list_directory(tenants_dir());
  if (!entries) return fail(TenantStoreError::Io);
  if (!*entries) return false;
  for (const fs::path& entry : **entries) {
    // fs::path gives a bare ".cfg" no extension, so that name is passed over here, unlike in
    // is_profile_entry. A name that is not UTF-8 is not skipped and can end in ProfileOpenFailed.
    if (entry.extension() != ".cfg") continue;
    auto id = tenant_store::read_selected_account_id(entry);
    if (!id) return fail(id.error());
    if (!*id) return fail(TenantStoreError::ProfileUnreadable);
    if ((*id)->size() > tenant_store::kMaxAccountIdBytes) {
      return fail(TenantStoreError::AccountIdInvalid);
    }
    if (auto opened = open_profile_checked(entry, **id); !opened) return fail(opened.error());
    auto document = config::OpaqueConfig::read_file(entry);
    if (!document) return fail(TenantStoreError::ProfileUnreadable);
    const auto profile_authority = authority_of(*document);
    if (!profile_authority) return fail(TenantStoreError::ProfileUnreadable);
    if (*profile_authority == authority) return true;
  }
  return false;
}

tl::expected<OperationLookup, TenantStoreError> TenantStore::enrolment_operation(
    std::string_view operation_id) {
  auto guard = lock_store();
  if (!guard) return fail(TenantStoreError::Io);
  auto found = pending_enrolment::lookup(tenants_dir(), operation_id);
  if (!found) return fail(found.error());
  return std::move(*found);
}

namespace {

// Leaves out the phase, the selection fields and the private key, so a repeated request still
// matches its record after the enrolment has moved on or taken over a sibling's key.
bool same_request(const PendingEnrolment& a, const PendingEnrolment& b) {
  return a.fingerprint == b.fingerprint && a.operation_id == b.operation_id &&
         a.legacy_origin == b.legacy_origin;
}

// The operation id is not compared, because the receipts passed in were looked up by that id.
bool same_receipt(const EnrolmentReceipt& receipt, const PendingEnrolment& record) {
  return receipt.fingerprint == record.fingerprint && receipt.legacy_origin == record.legacy_origin;
}

}  // namespace

tl::expected<OperationLookup, TenantStoreError> TenantStore::create_pending_enrolment(
    const PendingEnrolment& record) {
  auto guard = lock_store();
  if (!guard) return fail(TenantStoreError::Io);
  const fs::path dir = tenants_dir();
  auto first = pending_enrolment::lookup(dir, record.operation_id);
  if (!first) return fail(first.error());
  // The enrolment test applies only to an operation not seen before. A repeat of a recorded one
  // must get its stored record or receipt, even when its tenant is enrolled by now.
  if (first->kind == OperationLookup::Kind::NotFound) {
    auto enrolled = is_enrolled_locked(record.target_account_id);
    if (!enrolled) return fail(enrolled.error());
    if (*enrolled) return fail(TenantStoreError::AlreadyEnrolled);
  }

  auto again = pending_enrolment::lookup(dir, record.operation_id);
  if (!again) return fail(again.error());
  // Makes creation repeatable: the same request gets back what is stored, while the same operation
  // id with a different request is a conflict.
  switch (again->kind) {
    case OperationLookup::Kind::Receipt:
      if (same_receipt(*again->receipt, record)) return std::move(*again);
      return fail(TenantStoreError::TenantOperationConflict);
    case OperationLookup::Kind::Pending:
      if (same_request(*again->pending, record)) return std::move(*again);
      return fail(TenantStoreError::TenantOperationConflict);
    case OperationLookup::Kind::NotFound:
      break;
  }

  // Done before the scan, so that the comparison below sees the records as the migration leaves
  // them.
  if (auto migrated = pending_enrolment::migrate_singleton_locked(dir); !migrated) {
    return fail(migrated.error());
  }
  auto others = pending_enrolment::scan_pending_records(dir);
  if (!others) return fail(others.error());
  for (const auto& [path, other] : *others) {
    if (other.operation_id == record.operation_id) continue;
    const bool same_server = other.authority_digest == record.authority_digest;
    const bool same_target = other.target_account_id == record.target_account_id;
    // Three conflicts: one server with two owners, one target on two servers, and the same target,
    // server and owner with another legacy origin. For a record with server S, owner O and target
    // T, a stored S, P, U conflicts, and so does R, O, T; S, O, U does not, so one owner may enrol
    // several targets on a server.
    if ((same_server && other.owner_digest != record.owner_digest) ||
        (same_target && !same_server) ||
        (same_target && same_server && other.owner_digest == record.owner_digest &&
         other.legacy_origin != record.legacy_origin)) {
      return fail(TenantStoreError::TenantOperationConflict);
    }
  }

  // Every staged operation for one target, server and owner carries one device key.
  PendingEnrolment copy = record;
  auto siblings = pending_enrolment::scan_pending_records(dir);
  if (!siblings) return fail(siblings.error());
  std::optional<secret::String> sibling_key;
  for (const auto& [path, other] : *siblings) {
    if (other.operation_id == record.operation_id ||
        other.authority_digest != record.authority_digest ||
        other.owner_digest != record.owner_digest ||
        other.target_account_id != record.target_account_id ||
        other.legacy_origin != record.legacy_origin) {
      continue;
    }
    // Stored siblings that already disagree leave no key to choose, so the call stops instead of
    // taking whichever came first.
    if (sibling_key && !(*sibling_key == other.private_key)) {
      return fail(TenantStoreError::TenantOperationConflict);
    }
    sibling_key = other.private_key;
  }
  // Replaces the key the caller brought. The caller must therefore continue with the returned
  // record and not with its own; same_request ignores the key, so the check below still accepts
  // the stored record.
  if (sibling_key) copy.private_key = *sibling_key;
  if (auto written = pending_enrolment::write_per_op_pending(dir, copy); !written) {
    return fail(written.error());
  }

  // The answer is read back from the directory, so the caller gets what a later lookup finds and
  // not merely what was meant to be written.
  auto stored = pending_enrolment::lookup(dir, copy.operation_id);
  if (!stored) return fail(stored.error());
  if (stored->kind == OperationLookup::Kind::Pending && same_request(*stored->pending, copy)) {
    return std::move(*stored);
  }
  if (stored->kind == OperationLookup::Kind::Receipt && same_receipt(*stored->receipt, copy)) {
    return std::move(*stored);
  }
  return fail(TenantStoreError::TenantOperationConflict);
}

tl::expected<void, TenantStoreError> TenantStore::discard_refused_enrolment(
    const PendingEnrolment& record) {
  auto guard = lock_store();
  if (!guard) return fail(TenantStoreError::Io);
  const fs::path dir = tenants_dir();
  auto found = pending_enrolment::lookup(dir, record.operation_id);
  if (!found) return fail(found.error());
  // An unknown or already published operation has nothing to discard, so repeating the call
  // succeeds.
  if (found->kind != OperationLookup::Kind::Pending) return {};
  const auto& stored = *found->pending;
  // The operation id alone is not enough to delete a record; its bindings must agree with the
  // caller's as well.
  if (!pending_enrolment::bindings_agree(stored, record)) {
    return fail(TenantStoreError::TenantOperationConflict);
  }
  // A verified registration succeeded: that record is published, never dropped.
  if (stored.phase == EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
    return fail(TenantStoreError::TenantOperationConflict);
  }
  if (auto removed = pending_enrolment::remove_per_op_pending(dir, record.operation_id); !removed) {
    return fail(removed.error());
  }
  if (auto removed = pending_enrolment::remove_singleton_if_matches(dir, record.operation_id);
      !removed) {
    return fail(removed.error());
  }
  return {};
}

tl::expected<OperationLookup, TenantStoreError> TenantStore::update_pending_enrolment(
    const PendingEnrolment& record) {
  auto guard = lock_store();
  if (!guard) return fail(TenantStoreError::Io);
  const fs::path dir = tenants_dir();
  auto found = pending_enrolment::lookup(dir, record.operation_id);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case OperationLookup::Kind::NotFound:
      return fail(TenantStoreError::PendingEnrolmentUnreadable);
    case OperationLookup::Kind::Receipt:
      // Once published, the operation stays published: the receipt is the answer, and no pending
      // record is written again.
      if (same_receipt(*found->receipt, record)) return std::move(*found);
      return fail(TenantStoreError::TenantOperationConflict);
    case OperationLookup::Kind::Pending:
      break;
  }
  const PendingEnrolment& stored = *found->pending;
  // Only the fingerprint, operation id and legacy origin are compared. Other fields, the private
  // key among them, are written as passed in, so callers must start from the record the store
  // returned.
  if (!same_request(stored, record)) return fail(TenantStoreError::TenantOperationConflict);
  // A phase never goes back; its generation and selection id travel with it.
  PendingEnrolment copy = record;
  // Compares enumerator values, so the order in which the phases are declared is part of this
  // rule. A late update with an earlier phase still has its other fields stored.
  if (stored.phase > record.phase) {
    copy.phase = stored.phase;
    copy.selection_generation = stored.selection_generation;
    copy.selection_id = stored.selection_id;
  }
  if (auto written = pending_enrolment::write_per_op_pending(dir, copy); !written) {
    return fail(written.error());
  }
  return OperationLookup::of(std::move(copy));
}

tl::expected<std::shared_ptr<OrvaneProfile>, TenantStoreError>
TenantStore::publish_consumed_enrolment(const PendingEnrolment& record,
                                        std::string_view management_url,
                                        std::string_view authority) {
  // Ties the plain authority, which is compared and used for selection paths below, to the digest
  // the record was created with.
  if (record.phase != EnrolmentPhase::OwnerVerifiedRegisterSucceeded ||
      pending_enrolment::authority_digest(authority) != record.authority_digest) {
    return fail(TenantStoreError::TenantOperationConflict);
  }
  if (auto checked = tenant_store::check_account_id(record.target_account_id); !checked) {
    return fail(checked.error());
  }
  const fs::path path =
      profile_path(*tenant_store::sanitize_profile_name(record.target_account_id));
  // Built before the lock and before the first change, so a URL that is refused leaves the pending
  // record and the profile as they were.
  auto url = profile::url_object_value(management_url);
  if (!url) return fail(TenantStoreError::Io);

  auto guard = lock_store();
  if (!guard) return fail(TenantStoreError::Io);
  const fs::path dir = tenants_dir();
  auto found = pending_enrolment::lookup(dir, record.operation_id);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case OperationLookup::Kind::NotFound:
      return fail(TenantStoreError::PendingEnrolmentUnreadable);
    case OperationLookup::Kind::Receipt:
      // Published before: the committed profile is the answer.
      if (found->receipt->fingerprint == record.fingerprint) {
        return resolve_profile_locked(record.target_account_id, path);
      }
      return fail(TenantStoreError::TenantOperationConflict);
    case OperationLookup::Kind::Pending:
      // The caller's phase is not enough: the stored record must have reached verified
      // registration too.
      if (found->pending->fingerprint != record.fingerprint ||
          found->pending->phase != EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
        return fail(TenantStoreError::TenantOperationConflict);
      }
      break;
  }

  // Decides how much is left to do: None writes the profile, Matching needs only the receipt, and
  // Conflicting stops with the existing profile untouched.
  auto binding = existing_matching_binding(path, record, authority);
  if (!binding) return fail(binding.error());
  std::shared_ptr<OrvaneProfile> committed;
  switch (*binding) {
    case Binding::Conflicting:
      return fail(TenantStoreError::TenantOperationConflict);
    case Binding::Matching: {
      // Committed before, but the receipt was not written.
      auto opened = open_profile_checked(path, record.target_account_id);
      if (!opened) return fail(opened.error());
      committed = std::move(*opened);
      break;
    }
    case Binding::None: {
      // Selections left from an earlier enrolment go before the new profile appears, so it does
      // not start with them. If a later step fails, the pending record is still there and the call
      // can be repeated.
      if (!reset_selection_locked(record.target_account_id, authority)) {
        return fail(TenantStoreError::Io);
      }
      // None is also the answer for a file that holds another account's id, so this check is what
      // keeps the commit from overwriting it.
      if (auto owned = pre_commit_ownership_check(path, record.target_account_id); !owned) {
        return fail(owned.error());
      }
      // An empty owner digest is passed as nullopt, which leaves the member out of the profile
      // instead of storing an empty string.
      if (!commit_profile_locked(path, record.target_account_id, record.display_name,
                                 record.private_key.reveal(), *url,
                                 record.owner_digest.empty()
                                     ? std::nullopt
                                     : std::optional<std::string>(record.owner_digest))) {
        return fail(TenantStoreError::Io);
      }
      auto opened = open_profile_checked(path, record.target_account_id);
      if (!opened) return fail(opened.error());
      committed = std::move(*opened);
      break;
    }
  }
  // The receipt comes last because it stands for a profile already in place. An owned profile
  // whose receipt is missing is found as Matching on the next call; once the receipt exists, the
  // call ends at the receipt branch.
  if (auto published = pending_enrolment::publish_receipt_and_clear(dir, record); !published) {
    return fail(published.error());
  }
  return committed;
}

tl::expected<TenantStore::Binding, TenantStoreError> TenantStore::existing_matching_binding(
    const fs::path& path, const PendingEnrolment& record, std::string_view authority) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Binding::None;
    return fail(TenantStoreError::Io);
  }
  // A symbolic link gives None whatever it points to; pre_commit_ownership_check, which uses stat,
  // then looks at the owner of its target.
  if (!S_ISREG(st.st_mode)) return Binding::None;
  auto document = config::OpaqueConfig::read_file(path);
  // A profile that cannot be read counts as conflicting, since None would let the commit replace
  // it.
  if (!document) return Binding::Conflicting;
  const Json* account = document->get(keys::kSelectedAccountId);
  if (account == nullptr || !account->is_string()) return Binding::Conflicting;
  // Not reported as a conflict here: pre_commit_ownership_check names the cause more exactly, as
  // ProfileOwnedByOtherAccount.
  if (account->get_ref<const std::string&>() != record.target_account_id) return Binding::None;
  const auto profile_authority = authority_of(*document);
  if (!profile_authority || *profile_authority != authority) return Binding::Conflicting;
  const Json* owner = document->get(keys::kOwnerPrincipalDigest);
  // A profile of the same account and authority without an owner may be written anew, which adds
  // the digest. A record with no owner digest also ends here when repeated, and its profile is
  // simply written again.
  if (owner == nullptr || !owner->is_string()) return Binding::None;
  if (owner->get_ref<const std::string&>() != record.owner_digest) return Binding::Conflicting;
  // The key must match too. A different one came from another enrolment, and overwriting it would
  // lose that device key.
  const Json* key = document->get(keys::kPrivateKey);
  if (key == nullptr || !key->is_string() ||
      key->get_ref<const std::string&>() != record.private_key.reveal()) {
    return Binding::Conflicting;
  }
  return Binding::Matching;
}

tl::expected<void, TenantStoreError> TenantStore::reset_selection_locked(
    std::string_view account_id, std::string_view authority) {
  auto ns_guard = namespace_->lock();
  if (!ns_guard) return fail(TenantStoreError::Io);
  const auto scope =
      SelectionScope::make(namespace_, std::string(authority), std::string(account_id));
  // Removes the three forms a selection can be stored under. Those that do not exist count as
  // removed.
  for (const fs::path& path : {state_namespace::legacy_path(scope),
                               state_namespace::canonical_path(scope),
                               state_namespace::record_path(scope)}) {
    if (!remove_file(path)) return fail(TenantStoreError::Io);
  }
  // Asks for the removals to be durable before the profile is committed; after a crash an old
  // selection could otherwise reappear beside the new profile.
  if (config::sync_parent_directory(namespace_->path().parent_path()) != 0) {
    return fail(TenantStoreError::Io);
  }
  return {};
}

tl::expected<void, TenantStoreError> TenantStore::pre_commit_ownership_check(
    const fs::path& path, std::string_view account_id) {
  struct stat st {};
  // Nothing can be reached at the path, so there is no owner to protect; a link whose target is
  // missing ends here as well.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto owner = tenant_store::read_selected_account_id(path);
  if (!owner) return fail(owner.error());
  if (!*owner || **owner != account_id) return fail(TenantStoreError::ProfileOwnedByOtherAccount);
  return {};
}

tl::expected<void, TenantStoreError> TenantStore::commit_profile_locked(
    const fs::path& path, std::string_view account_id, std::string_view display_name,
    std::string_view private_key, const Json& management_url,
    const std::optional<std::string>& owner_digest_text) {
  // The directory may have been removed since the store was opened, which the listing methods
  // accept but a write cannot.
  if (!files::create_directories(path.parent_path(), 0700)) return fail(TenantStoreError::Io);
  // Starts from an empty document, so members of an earlier profile at this path are dropped and
  // not merged.
  auto document = config::OpaqueConfig::from_slice("{}");
  if (!document) return fail(TenantStoreError::Io);
  document->set(keys::kPrivateKey, Json(std::string(private_key)));
  document->set(keys::kManagementUrl, management_url);
  document->set(keys::kSelectedAccountId, Json(std::string(account_id)));
  document->set(keys::kTenantName, Json(std::string(display_name)));
  // Without a digest the profile has no owner, and stamp_legacy_owner can fill one in later.
  if (owner_digest_text) document->set(keys::kOwnerPrincipalDigest, Json(*owner_digest_text));
  auto bytes = document->to_vec();
  if (!bytes) return fail(TenantStoreError::Io);
  auto written = config::write_bytes_atomically(path, *bytes);
  // Wiped before the write result is tested, because the text holds the private key and a failed
  // write returns right after.
  secret::wipe(bytes->data(), bytes->size());
  if (!written) return fail(TenantStoreError::Io);
  return {};
}

}  // namespace orvane::store
