/*
 * Manages the per-account files under a container folder and reads the core's preferences into a
 * transferable snapshot. Account ids are reduced to file-name characters before they become part
 * of a path. File operations report the failed step with its errno, and the preference reads pass
 * on the core's own error.
 */
#include "platform/orchestrator/network/provider_files.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <system_error>

#include "lib/files/files.h"
#include "lib/log/log.h"

namespace orvane::provider {

// A step "remove tenants" with ENOENT reads "remove tenants failed: No such file or directory".
std::string FileError::message() const {
  return step + " failed: " + std::strerror(sys_errno);
}

// Keeps letters, numbers, '_' and '-' of any script with their original bytes, so "a.b/c-1"
// becomes "abc-1". Dots and slashes are dropped, which keeps the result a single path component.
// The result can be empty, and the caller has to check for that.
std::string sanitizedAccountId(std::string_view accountId) {
  std::string out;
  bool keptBase = false;
  std::int32_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(accountId.data());
  const auto length = static_cast<std::int32_t>(accountId.size());
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Ill-formed UTF-8 is skipped, and a combining mark right after it is dropped too, having no
    // kept base.
    if (c < 0) {
      keptBase = false;
      continue;
    }
    // keptBase changes only at characters that are not marks, so several marks in a row all follow
    // the same base. A mark at the very start is dropped.
    auto mask = U_GET_GC_MASK(c);
    bool keep = (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || c == '_' || c == '-';
    // A combining mark belongs to the character before it and shares its fate.
    if (!keep && (mask & U_GC_M_MASK) != 0) keep = keptBase;
    else keptBase = keep;
    if (keep) out.append(accountId.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Creates the tenants folder but not the file itself. The folder is made before the id is checked,
// so it exists even when the id is refused.
tl::expected<std::filesystem::path, std::variant<FileError, CoreError>> tenantConfigPath(
    std::string_view accountId, const std::filesystem::path& container) {
  auto folder = container / "tenants";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return tl::unexpected(FileError{"create tenants folder", ec.value()});
  auto sanitized = sanitizedAccountId(accountId);
  if (sanitized.empty()) return tl::unexpected(CoreError{"Configuration", "account id sanitizes to empty"});
  return folder / (sanitized + ".cfg");
}

tl::expected<void, FileError> wipeLocalEnrolment(const std::filesystem::path& container) {
  for (const char* name : {"orvane.cfg", "tenants", "session-org-policy"}) {
    auto path = container / name;
    std::error_code ec;
    // Looks at the entry itself rather than a link's target, so a dangling link is still found and
    // removed.
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) continue;
    std::filesystem::remove_all(path, ec);
    // The first failure ends the wipe and leaves the later names in place. A repeated call skips
    // what is already gone and carries on.
    if (ec) return tl::unexpected(FileError{std::string("remove ") + name, ec.value()});
  }
  logging::logger("Datapath")->info("wiped local enrolment for account switch (server pin kept)");
  return {};
}

tl::expected<void, FileError> SessionOrgPolicyStore::write(bool setupKey, const std::filesystem::path& container) {
  // The words are written without a line break, so a reader has to match these exact bytes.
  std::string_view bytes = setupKey ? "setup-key" : "sso";
  auto written = files::write_atomic(container / kFileName, bytes);
  if (!written) return tl::unexpected(FileError{"write session-org-policy", written.error().sys_errno});
  return {};
}

// All or nothing: the first read that fails returns its error and the partly filled snapshot is
// dropped.
CoreResult<contract::PreferencesSnapshotDTO> snapshot(CorePreferences& preferences) {
  contract::PreferencesSnapshotDTO out;
  auto& c = out.committed;
  // Each row ties a preference to its field in out, so a further flag needs only a new row here.
  const std::pair<CorePreference, bool*> flags[] = {
      {CorePreference::blockInbound, &c.blockInbound},
      {CorePreference::disableDns, &c.disableDns},
      {CorePreference::disableClientRoutes, &c.disableClientRoutes},
      {CorePreference::disableServerRoutes, &c.disableServerRoutes},
      {CorePreference::disableFirewall, &c.disableFirewall},
      {CorePreference::serverSshAllowed, &c.serverSshAllowed},
      {CorePreference::rosenpassEnabled, &c.rosenpassEnabled},
      {CorePreference::rosenpassPermissive, &c.rosenpassPermissive},
      {CorePreference::lazyConnectionEnabled, &c.lazyConnectionEnabled},
  };
  for (const auto& [which, field] : flags) {
    auto value = preferences.get(which);
    if (!value) return tl::unexpected(value.error());
    *field = *value;
  }
  // Only whether a key is set goes into the snapshot, not the key.
  auto psk = preferences.hasPreSharedKey();
  if (!psk) return tl::unexpected(psk.error());
  out.preSharedKeySet = *psk;
  auto management = preferences.getManagementUrl();
  if (!management) return tl::unexpected(management.error());
  out.managementUrl = *management;
  auto admin = preferences.getAdminUrl();
  if (!admin) return tl::unexpected(admin.error());
  out.adminUrl = *admin;
  return out;
}

}  // namespace orvane::provider
