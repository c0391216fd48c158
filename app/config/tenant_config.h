// The application's identity, read once from its bundle information, and the identifiers derived
// from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "app/config/bundle.h"

namespace orvane::app {

struct TenantConfig {
  struct Error {
    enum class Kind { missingKey, emptyValue };
    Kind kind;
    std::string key;
    // "TenantConfig missing Info.plist key: KEY" / "TenantConfig empty Info.plist value for key: KEY"
    std::string description() const;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::string bundleIDBase;
  std::string urlScheme;
  std::string defaultMgmtURL;
  std::string displayName;
  std::string keychainAccessGroup;
  // An absolute URI, as written (trimmed).
  std::optional<std::string> privacyPolicyURL;

  // Reads "BundleIDBase", "URLScheme", "DefaultMgmtURL", "DisplayName", "KeychainAccessGroup" in
  // this order (the first failure is the result), then "PrivacyPolicyURL", which never fails.
  static tl::expected<TenantConfig, Error> fromInfoDictionary(const nlohmann::json& info);
  static tl::expected<TenantConfig, Error> fromMainBundle(const Bundle& bundle = Bundle::main());

  std::string appGroupID() const { return "group." + bundleIDBase; }
  std::string neBundleID() const { return bundleIDBase + ".network-extension"; }
  std::string ssoCredentialService() const { return bundleIDBase + ".sso-resume"; }

  friend bool operator==(const TenantConfig&, const TenantConfig&) = default;
};

std::size_t hash_value(const TenantConfig& config);

struct HostnameStorageKeys {
  static constexpr std::string_view persistentHostname = "orvane.persistentHostname";
};

namespace tenant_config_detail {
// Unicode white space and line breaks trimmed from both ends.
std::string trim(std::string_view text);
tl::expected<std::string, TenantConfig::Error> string_for(std::string_view key,
                                                          const nlohmann::json& info);
std::optional<std::string> optional_url(std::string_view key, const nlohmann::json& info);
}  // namespace tenant_config_detail

}  // namespace orvane::app

template <>
struct std::hash<orvane::app::TenantConfig> {
  std::size_t operator()(const orvane::app::TenantConfig& c) const {
    return orvane::app::hash_value(c);
  }
};
