// The provider's own files in its application-support container: a tenant's configuration file
// path, the wipe before an account switch, the organisation's sign-in policy of the current
// session, and the preferences snapshot handed to the desktop application. Stateless.
#pragma once

#include <filesystem>
#include <variant>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "contract/preferences.h"
#include "platform/orchestrator/core_seam.h"

namespace orvane::provider {

// A file-system failure: the failing step and errno, never a path.
struct FileError {
  std::string step;
  int sys_errno = 0;
  std::string message() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Keeps letters and numbers (Unicode), "_" and "-" of the account id; an empty result is
// Configuration "account id sanitizes to empty". Creates container/"tenants".
tl::expected<std::filesystem::path, std::variant<FileError, CoreError>> tenantConfigPath(
    std::string_view accountId, const std::filesystem::path& container);
// The id as the tenant store names its file, without touching the disk.
std::string sanitizedAccountId(std::string_view accountId);

// Removes "orvane.cfg", "tenants" and "session-org-policy" (in that order; the first failure
// stops); "server-key.pin" stays.
tl::expected<void, FileError> wipeLocalEnrolment(const std::filesystem::path& container);

namespace SessionOrgPolicyStore {
inline constexpr std::string_view kFileName = "session-org-policy";
// Exactly "setup-key" or "sso", no line break, written atomically.
tl::expected<void, FileError> write(bool setupKey, const std::filesystem::path& container);
template <typename Policy>
tl::expected<void, FileError> write(Policy policy, const std::filesystem::path& container) {
  return write(policy == Policy::setupKey, container);
}
}  // namespace SessionOrgPolicyStore

// Reads the getters in their fixed order, stopping at the first error; `applied` stays absent
// and the pre-shared key itself is never read.
CoreResult<contract::PreferencesSnapshotDTO> snapshot(CorePreferences& preferences);

}  // namespace orvane::provider
