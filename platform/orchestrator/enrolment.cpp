/*
 * Finds which profile the device runs on, keeps it and the tenant store once opened, and stores or
 * removes the enrolment on disk. Lookups that merely read go through existingTenantStore, which
 * opens a store only where a "tenants" entry already exists, while tenantStore opens one
 * regardless. A reconnect weighs three things found in the container: the device profile, the
 * current tenant and the stored policy text. The policy lives twice, in memory under its own lock
 * and in "session-org-policy", and adoptPolicy sets both.
 */
#include "platform/orchestrator/enrolment.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/log/log.h"
#include "platform/orchestrator/support.h"

namespace orvane::provider {
namespace {

// The tenant's own configuration file: "tenants/<account id>.cfg", the id keeping letters, digits,
// "_" and "-" only.
CoreResult<std::filesystem::path> tenantConfigPath(const std::string& accountId,
                                                   const std::filesystem::path& dir) {
  std::string name;
  // The unsigned type matters because isalnum is undefined for negative values, which a plain char
  // can hold. Dots and slashes are dropped, so the id cannot leave the folder: "../a-1" becomes
  // "a-1", giving "tenants/a-1.cfg".
  for (unsigned char c : accountId)
    if (std::isalnum(c) || c == '_' || c == '-') name.push_back(static_cast<char>(c));
  if (name.empty()) return tl::unexpected(configuration("account id sanitizes to empty"));
  std::error_code ec;
  // A folder that already exists is no error here. Making it also makes existingTenantStore see a
  // store from then on, so profile() gets here only after a current tenant was found.
  std::filesystem::create_directories(dir / "tenants", ec);
  if (ec) return tl::unexpected(Error{OtherError{ec.message()}});
  return dir / "tenants" / (name + ".cfg");
}

}  // namespace

Enrolment::Enrolment(Options options)
    : options_(std::move(options)), log_(logging::logger("CoreAdapter")) {}

CoreResult<std::shared_ptr<CoreTenantStore>> Enrolment::tenantStore() {
  if (tenantStore_) return tenantStore_;
  auto dir = options_.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  // The pin file sits beside "tenants", not inside it, which is why wipeLocal can remove the whole
  // folder and leave the pin in place.
  auto store = options_.core->openTenantStore(*dir, *dir / "server-key.pin");
  if (!store) return tl::unexpected(store.error());
  // Only a success is kept; after a failure the next call tries to open the store again.
  tenantStore_ = *store;
  return tenantStore_;
}

// The container's folder as it is named, made only when no path to it is given.
CoreResult<std::filesystem::path> Enrolment::containerFolder() const {
  if (options_.containerPath) return options_.containerPath();
  auto made = options_.containerDirectory();
  if (!made) return tl::unexpected(made.error());
  return *made;
}

CoreResult<std::shared_ptr<CoreTenantStore>> Enrolment::existingTenantStore() {
  if (tenantStore_) return tenantStore_;
  auto found = containerFolder();
  if (!found) return tl::unexpected(found.error());
  const auto& dir = *found;
  struct stat st {};
  if (::stat((dir / "tenants").c_str(), &st) != 0) {
    // Only a missing entry, or a parent that is not a folder, means that no store was made.
    // Another failure, such as a denied permission, is returned as an error so that callers do not
    // mistake it for a device without tenants.
    if (errno != ENOENT && errno != ENOTDIR)
      return tl::unexpected(Error{OtherError{std::strerror(errno)}});
    return std::shared_ptr<CoreTenantStore>();
  }
  return tenantStore();
}

CoreResult<std::shared_ptr<CoreProfile>> Enrolment::profile() {
  // A profile set through use() or opened earlier wins over the current tenant until forget()
  // clears it.
  if (profile_) return profile_;
  // Found, not made: a device with no store has no current tenant, and a read makes nothing.
  auto store = existingTenantStore();
  if (!store) return tl::unexpected(store.error());
  if (!*store)
    return tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::noActiveTenant, {}}});
  auto tenant = (*store)->currentTenant();
  if (!tenant) return tl::unexpected(tenant.error());
  if (!*tenant)
    return tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::noActiveTenant, {}}});
  auto dir = options_.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto path = tenantConfigPath((*tenant)->accountId, *dir);
  if (!path) return tl::unexpected(path.error());
  auto opened = options_.core->openProfile(*path);
  if (!opened) return tl::unexpected(opened.error());
  profile_ = *opened;
  return profile_;
}

// Tries the sources in order. A stored "setup-key" with the device profile present wins even over
// a current tenant; next comes the tenant; last the device profile alone. With the device profile
// and no tenant, a missing policy file still opens it, while "sso" ends in the no-session error.
CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>>
Enrolment::enrolledForReconnect() {
  auto dir = options_.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto legacyPath = *dir / kDeviceProfileName;
  std::error_code ec;
  bool legacy = std::filesystem::exists(legacyPath, ec);
  bool tenant = false;
  bool noTenant = false;  // the store answered, and holds no current tenant
  if (auto store = existingTenantStore(); store && !*store) {
    noTenant = true;
  } else if (store) {
    // When the store or its current tenant cannot be read, both flags stay false. A device profile
    // is then still opened under "sso", since only a definite answer of no tenant rules it out.
    auto current = (*store)->currentTenant();
    tenant = current && current->has_value();
    noTenant = current && !current->has_value();
  }
  // Stays empty when the file cannot be opened, and an empty optional equals neither policy text
  // in the tests below.
  std::optional<std::string> policy;
  {
    std::ifstream in(*dir / "session-org-policy", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      policy = trimmed(text.str());
    }
  }
  // Opens the file afresh, past any profile already held, makes it the one in use and reports the
  // setup-key policy whatever the stored text was.
  auto openLegacy = [&]() -> CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>> {
    auto opened = options_.core->openProfile(legacyPath);
    if (!opened) return tl::unexpected(opened.error());
    profile_ = *opened;
    return std::pair{profile_, SessionOrgPolicy::setupKey};
  };
  if (policy == "setup-key" && legacy) return openLegacy();
  if (tenant) {
    auto opened = profile();
    if (!opened) return tl::unexpected(opened.error());
    return std::pair{*opened, SessionOrgPolicy::sso};
  }
  // A device on the sign-in road that no organisation enrolled has no registered profile: its
  // "orvane.cfg" only carries the sign-in's own key, which management would refuse.
  if (legacy && !(policy == "sso" && noTenant)) return openLegacy();
  return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
}

bool Enrolment::setUp() const {
  auto found = containerFolder();
  if (!found) return false;
  const auto& dir = *found;
  std::error_code ec;
  return std::filesystem::exists(dir / kDeviceProfileName, ec) && !ec;
}

bool Enrolment::enrolledWithSetupKey() const {
  if (!setUp() || !options_.containerPath) return false;
  std::ifstream in(options_.containerPath() / "session-org-policy", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return trimmed(text.str()) == "setup-key";
}

CoreResult<void> Enrolment::commitManagementUrl(const std::string& url, CoreProfile& profile) {
  auto wanted = trimmed(url);
  if (wanted.empty()) wanted = options_.defaultManagementUrl;
  auto prefs = profile.preferences();
  if (!prefs) return tl::unexpected(prefs.error());
  auto stored = (*prefs)->getManagementUrl();
  if (!stored) return tl::unexpected(stored.error());
  // Blanks around the stored URL do not count as a change, so an equal URL causes neither a set
  // nor a commit.
  if (trimmed(*stored) == wanted) return {};
  if (auto set = (*prefs)->setManagementUrl(wanted); !set) return set;
  if (auto committed = (*prefs)->commit(); !committed) return committed;
  log_->info("management URL committed");
  return {};
}

CoreResult<void> Enrolment::wipeLocal(const std::filesystem::path& dir) {
  // Stops at the first item that fails, leaving the later ones in place. Items already gone count
  // as removed, so a wipe that was cut short can be run again.
  for (const char* item : {"orvane.cfg", "tenants", "session-org-policy"}) {
    std::error_code ec;
    std::filesystem::remove_all(dir / item, ec);
    if (ec) return tl::unexpected(Error{OtherError{ec.message()}});
  }
  log_->info("wiped local enrolment for account switch (server pin kept)");
  return {};
}

SessionOrgPolicy Enrolment::policy() const {
  std::lock_guard guard(policyLock_);
  return policy_;
}

void Enrolment::setPolicy(SessionOrgPolicy policy) {
  std::lock_guard guard(policyLock_);
  policy_ = policy;
}

void Enrolment::adoptPolicy(SessionOrgPolicy policy) {
  // Set before any file work, so the policy holds in memory even when storing it fails; such
  // failures are logged and not returned.
  setPolicy(policy);
  auto dir = options_.containerDirectory();
  if (!dir) {
    log_->error("failed to persist session org policy: {}", description(dir.error()));
    return;
  }
  auto path = *dir / "session-org-policy";
  // The text goes to a second file in the same folder and is then renamed over the real one, so a
  // reader never finds a half-written policy. The inner block closes the stream before the rename.
  auto temp = *dir / "session-org-policy.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << (policy == SessionOrgPolicy::setupKey ? "setup-key" : "sso");
    if (!out) {
      log_->error("failed to persist session org policy: {}", "write failed");
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) log_->error("failed to persist session org policy: {}", ec.message());
}

}  // namespace orvane::provider
