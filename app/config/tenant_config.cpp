/*
 * Builds the tenant's identity from a JSON object and reports the first required key that is
 * missing or has no usable text. Each required value goes through string_for, which trims it and
 * rejects what is left empty; the privacy policy address goes through optional_url, which turns
 * any problem into an absent value. The hash at the end covers the same fields as the equality
 * operator.
 */
#include "app/config/tenant_config.h"

#include <functional>

#include <boost/url/parse.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvane::app {

std::string TenantConfig::Error::description() const {
  return kind == Kind::missingKey ? "TenantConfig missing Info.plist key: " + key
                                  : "TenantConfig empty Info.plist value for key: " + key;
}

namespace tenant_config_detail {

namespace {
bool is_space_or_newline(UChar32 c) {
  // White_Space takes in the no-break space U+00A0 but not the zero width space U+200B, which
  // therefore survives trimming.
  return u_isUWhiteSpace(c) || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}
}  // namespace

// Works on whole UTF-8 characters and stops at ill-formed bytes, which stay in the result. For a
// space, "Orvane" and U+00A0 (9 bytes), begin moves from 0 to 1 and end from 9 to 7, which leaves
// the 6 bytes of the name.
std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !is_space_or_newline(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // `begin` is the lower limit, so the backward scan cannot pass the forward one; text of white
    // space only gives an empty string.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !is_space_or_newline(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin),
                                 static_cast<std::size_t>(end - begin)));
}

tl::expected<std::string, TenantConfig::Error> string_for(std::string_view key,
                                                          const nlohmann::json& info) {
  using Kind = TenantConfig::Error::Kind;
  if (!info.is_object()) return tl::unexpected(TenantConfig::Error{Kind::missingKey, std::string(key)});
  auto it = info.find(key);
  if (it == info.end()) return tl::unexpected(TenantConfig::Error{Kind::missingKey, std::string(key)});
  // A value of another type, such as a number, is reported as empty rather than missing, because
  // the key is there.
  if (!it->is_string()) return tl::unexpected(TenantConfig::Error{Kind::emptyValue, std::string(key)});
  std::string trimmed = trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return tl::unexpected(TenantConfig::Error{Kind::emptyValue, std::string(key)});
  return trimmed;
}

std::optional<std::string> optional_url(std::string_view key, const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  std::string trimmed = trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // An absolute URI only: a relative reference names no page.
  if (!boost::urls::parse_uri(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace tenant_config_detail

tl::expected<TenantConfig, TenantConfig::Error> TenantConfig::fromInfoDictionary(
    const nlohmann::json& info) {
  using tenant_config_detail::string_for;
  TenantConfig config;
  // The pointers lead into `config`, so the loop fills it in place. The order of the rows decides
  // which error is reported when several keys are bad.
  const std::pair<const char*, std::string*> fields[] = {
      {"BundleIDBase", &config.bundleIDBase},
      {"URLScheme", &config.urlScheme},
      {"DefaultMgmtURL", &config.defaultMgmtURL},
      {"DisplayName", &config.displayName},
      {"KeychainAccessGroup", &config.keychainAccessGroup},
  };
  for (const auto& [key, into] : fields) {
    auto value = string_for(key, info);
    if (!value) return tl::unexpected(value.error());
    *into = std::move(*value);
  }
  config.privacyPolicyURL = tenant_config_detail::optional_url("PrivacyPolicyURL", info);
  return config;
}

tl::expected<TenantConfig, TenantConfig::Error> TenantConfig::fromMainBundle(const Bundle& bundle) {
  auto info = bundle.infoDictionary();
  // A file that is absent, refused or not a JSON object ends in this same error, under the name
  // "infoDictionary"; the reason for a refusal is not asked for.
  if (!info) return tl::unexpected(Error{Error::Kind::missingKey, "infoDictionary"});
  return fromInfoDictionary(*info);
}

std::size_t hash_value(const TenantConfig& c) {
  std::size_t h = 0;
  // Each step depends on the hash so far, so the same values in another order normally give
  // another result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const std::hash<std::string> hs;
  mix(hs(c.bundleIDBase));
  mix(hs(c.urlScheme));
  mix(hs(c.defaultMgmtURL));
  mix(hs(c.displayName));
  mix(hs(c.keychainAccessGroup));
  // An absent address mixes in 0 and a present one 1 plus its hash, which keeps a present address
  // that hashes to 0 apart from none. A field added to the struct belongs here too if it is to
  // affect the hash.
  mix(c.privacyPolicyURL ? 1 + hs(*c.privacyPolicyURL) : 0);
  return h;
}

}  // namespace orvane::app
