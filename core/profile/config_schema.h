// The keys of the configuration file that the core reads and writes, the load step every reader
// runs (default endpoints, legacy management port), the device key's state, and the mapping of
// file-store failures onto the fixed configuration texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/config_error.h"
#include "core/mgmt_client/config/opaque_config.h"
#include "core/profile/orvane_error.h"
#include "lib/secret/secret.h"

namespace orvane::profile {

using Json = mgmt_client::config::Json;
using mgmt_client::config::ConfigError;
using mgmt_client::config::OpaqueConfig;

namespace keys {
inline constexpr std::string_view kManagementUrl = "ManagementURL";
inline constexpr std::string_view kAdminUrl = "AdminURL";
inline constexpr std::string_view kPrivateKey = "PrivateKey";
inline constexpr std::string_view kPreSharedKey = "PreSharedKey";
inline constexpr std::string_view kSshKey = "SSHKey";
inline constexpr std::string_view kSelectedAccountId = "SelectedAccountID";
inline constexpr std::string_view kTenantName = "TenantName";
inline constexpr std::string_view kOwnerPrincipalDigest = "OwnerPrincipalDigest";
inline constexpr std::string_view kLazyConnectionEnabled = "LazyConnectionEnabled";
inline constexpr std::string_view kDisableDns = "DisableDNS";
inline constexpr std::string_view kDisableFirewall = "DisableFirewall";
inline constexpr std::string_view kDisableClientRoutes = "DisableClientRoutes";
inline constexpr std::string_view kDisableServerRoutes = "DisableServerRoutes";
inline constexpr std::string_view kBlockInbound = "BlockInbound";
inline constexpr std::string_view kRosenpassEnabled = "RosenpassEnabled";
inline constexpr std::string_view kRosenpassPermissive = "RosenpassPermissive";
inline constexpr std::string_view kServerSshAllowed = "ServerSSHAllowed";
}  // namespace keys

inline constexpr std::string_view kDefaultManagementUrl = "https://api.orvane.io:443";
inline constexpr std::string_view kDefaultAdminUrl = "https://app.orvane.io:443";
inline constexpr std::string_view kLegacyManagementPort = "33073";

struct LoadedConfig {
  OpaqueConfig config;
  // The file was missing, a default was supplied or the legacy port was migrated: a commit
  // writes even with nothing staged.
  bool migrated = false;
};

// `document` is what the file store read; nothing means there is no file. A missing file loads
// as an empty snapshot, so a write of it still merges with a file that appeared meanwhile.
tl::expected<LoadedConfig, OrvaneError> load_config(std::optional<OpaqueConfig> document);

enum class IdentityState { Present, Absent };
tl::expected<IdentityState, OrvaneError> identity_state(const OpaqueConfig* document);

// Canonical standard base64 of exactly 32 bytes.
tl::expected<secret::Array<32>, OrvaneError> decode_wireguard_key(std::string_view text);

OrvaneError read_error(const ConfigError& error);
OrvaneError write_error(const ConfigError& error);

// The reading rules of the known keys: missing or null read as the empty text or false; any
// other JSON type is an error.
tl::expected<std::string, OrvaneError> read_text(const Json* value);
tl::expected<bool, OrvaneError> read_bool(const Json* value);

}  // namespace orvane::profile
