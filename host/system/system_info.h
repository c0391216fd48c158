// What the provider asks of the machine and of its own build: the names the device can go by,
// and the identity (bundle identifiers, version, default management URL) fixed at build time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::host::system {

// The user-facing computer name: PRETTY_HOSTNAME of the machine-information file, unquoted;
// nothing when the file, the key or a value is missing.
std::optional<std::string> computer_name(
    const std::filesystem::path& machine_info = "/etc/machine-info");
// The value of PRETTY_HOSTNAME in machine-information text (shell-style quoting undone).
std::optional<std::string> pretty_hostname(std::string_view text);
// This platform has no localized host name.
inline std::optional<std::string> localized_host_name() { return std::nullopt; }
// gethostname().
std::optional<std::string> host_name();

struct BuildIdentity {
  // The provider's bundle identifier: the application's followed by ".tunnel".
  std::string bundle_id;
  // The application's bundle identifier.
  std::string host_bundle_id;
  std::string version;
  std::string build;
  // The provider's "DefaultManagementURL".
  std::string default_management_url;
};
const BuildIdentity& build_identity();

}  // namespace orvane::host::system
