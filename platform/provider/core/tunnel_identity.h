// The provider's and the desktop application's bundle identifiers, and the device name handed to
// the core as its persistent host name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::provider {

namespace TunnelIdentity {
// The build's base identifier followed by ".tunnel".
const std::string& bundleID();
// `bundleID` without ".tunnel": the desktop application's identifier.
const std::string& hostBundleID();
// Where the provider configuration is stored: the application's provider id.
const std::string& configurationID();
// The notification posted when the provider's facts change: `hostBundleID` and ".facts".
const std::string& factsNotifyName();
// The same change as the application group's tunnel-facts signal ("group." and `hostBundleID`,
// then ".tunnelFactsChanged"), which the desktop application observes.
const std::string& appGroupFactsName();
}  // namespace TunnelIdentity

namespace HostnameSync {
struct Sources {
  std::function<std::optional<std::string>()> computerName;
  std::function<std::optional<std::string>()> localizedHostName;
  std::function<std::optional<std::string>()> hostName;
  // Installs the name as the core's persistent host name; an error text on failure.
  std::function<std::optional<std::string>(const std::string&)> installer;
  static Sources system(std::function<std::optional<std::string>(const std::string&)> installer);
};

std::string trim(std::string_view text);
std::optional<std::string> firstLabel(std::string_view hostName);
std::optional<std::string> sync(const std::optional<std::string>& option, const Sources& sources);
}  // namespace HostnameSync

}  // namespace orvane::provider
