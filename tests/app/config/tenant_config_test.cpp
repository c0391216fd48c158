/*
 * Checks how a TenantConfig is built from a dictionary of Info.plist keys, how it is read from a
 * bundle's JSON file, and how two of them compare. The dictionary cases all begin with one
 * complete dictionary and alter or drop keys, so a row shows what a single change does. The other
 * tests take the same complete dictionary through fromInfoDictionary or fromMainBundle and look at
 * derived identifiers, equality, hashing and the error given for a file with no usable dictionary.
 */
#include "app/config/tenant_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using Kind = TenantConfig::Error::Kind;

// Each call returns a fresh, complete dictionary, so a case can alter its copy without touching
// the others.
json full() {
  return json{{"BundleIDBase", "io.example.app"},
              {"URLScheme", "example"},
              {"DefaultMgmtURL", "https://mgmt.example:443"},
              {"DisplayName", "Example"},
              {"KeychainAccessGroup", "TEAM.io.example"},
              {"PrivacyPolicyURL", "https://example.org/privacy"}};
}

TEST(TenantConfig, DictionaryCases) {
  struct Case {
    const char* name;
    json info;
    std::optional<TenantConfig::Error> error;
    // Called only when error is unset. Error rows leave it empty, and calling an empty
    // std::function would throw.
    std::function<void(const TenantConfig&)> check;
  };
  auto with = [](const char* key, json value) {
    auto info = full();
    info[key] = std::move(value);
    return info;
  };
  auto without = [](std::initializer_list<const char*> keys) {
    auto info = full();
    for (auto k : keys) info.erase(k);
    return info;
  };
  // Required keys must hold text that is not blank after trimming: 42 and " \t\n" both give
  // emptyValue, while an absent key gives missingKey. With BundleIDBase and DisplayName both gone,
  // BundleIDBase is the one reported. PrivacyPolicyURL never causes an error here: blank,
  // relative, malformed, non-text or absent all become nullopt. The display name literal is split
  // before "Ex ample" because a hex escape would otherwise take in the E.
  const Case cases[] = {
      {"complete", full(), {},
       [](const TenantConfig& c) {
         EXPECT_EQ(c.bundleIDBase, "io.example.app");
         EXPECT_EQ(c.privacyPolicyURL, "https://example.org/privacy");
       }},
      {"trimmed scheme", with("URLScheme", "  example \n"), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.urlScheme, "example"); }},
      {"unicode white space trimmed", with("DisplayName", "\xE2\x80\x83" "Ex ample" "\xC2\xA0" "\xE2\x80\xA8"),
       {}, [](const TenantConfig& c) { EXPECT_EQ(c.displayName, "Ex ample"); }},
      {"number display name", with("DisplayName", 42), TenantConfig::Error{Kind::emptyValue, "DisplayName"}, {}},
      {"blank value", with("KeychainAccessGroup", " \t\n"),
       TenantConfig::Error{Kind::emptyValue, "KeychainAccessGroup"}, {}},
      {"first missing key reported", without({"BundleIDBase", "DisplayName"}),
       TenantConfig::Error{Kind::missingKey, "BundleIDBase"}, {}},
      {"empty dictionary", json::object(), TenantConfig::Error{Kind::missingKey, "BundleIDBase"}, {}},
      {"blank privacy URL", with("PrivacyPolicyURL", "   "), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.privacyPolicyURL, std::nullopt); }},
      {"relative privacy URL", with("PrivacyPolicyURL", "privacy.html"), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.privacyPolicyURL, std::nullopt); }},
      {"not a URL", with("PrivacyPolicyURL", "http://exa mple"), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.privacyPolicyURL, std::nullopt); }},
      {"privacy URL not text", with("PrivacyPolicyURL", true), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.privacyPolicyURL, std::nullopt); }},
      {"no privacy URL", without({"PrivacyPolicyURL"}), {},
       [](const TenantConfig& c) { EXPECT_EQ(c.privacyPolicyURL, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TenantConfig::fromInfoDictionary(c.info);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      c.check(*got);
    }
  }
}

TEST(TenantConfig, DescriptionsAndDerivedIdentifiers) {
  EXPECT_EQ((TenantConfig::Error{Kind::missingKey, "infoDictionary"}.description()),
            "TenantConfig missing Info.plist key: infoDictionary");
  EXPECT_EQ((TenantConfig::Error{Kind::emptyValue, "URLScheme"}.description()),
            "TenantConfig empty Info.plist value for key: URLScheme");
  auto c = *TenantConfig::fromInfoDictionary(full());
  EXPECT_EQ(c.appGroupID(), "group.io.example.app");
  EXPECT_EQ(c.neBundleID(), "io.example.app.network-extension");
  EXPECT_EQ(c.ssoCredentialService(), "io.example.app.sso-resume");
  EXPECT_EQ(HostnameStorageKeys::persistentHostname, "orvane.persistentHostname");
}

// Building the struct directly skips the trimming that fromInfoDictionary does, so the outer
// spaces survive.
TEST(TenantConfig, MemberwiseValuesKeepWhiteSpaceAndCompareOnEveryField) {
  TenantConfig raw{" io.example.app ", "example", "u", "d", "k", std::nullopt};
  EXPECT_EQ(raw.bundleIDBase, " io.example.app ");
  auto a = *TenantConfig::fromInfoDictionary(full());
  auto b = a;
  EXPECT_EQ(a, b);
  std::unordered_set<TenantConfig> set{a};
  // Only the optional URL now differs, so the set reaches two entries only if equality takes that
  // field into account.
  b.privacyPolicyURL.reset();
  EXPECT_NE(a, b);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
}

TEST(TenantConfig, BundleFiles) {
  support::TempDir tmp;
  const auto path = tmp / "info.json";
  // Nothing has been written at this path yet. A file that can't be read is reported as the
  // missing key "infoDictionary", not as one of the tenant's own keys.
  auto missing = TenantConfig::fromMainBundle(Bundle(path));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (TenantConfig::Error{Kind::missingKey, "infoDictionary"}));

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // Bundle below reads them. Valid JSON that is an array, not an object, gives the same key as
  // broken JSON.
  std::ofstream(path) << "[1, 2]";
  EXPECT_EQ(TenantConfig::fromMainBundle(Bundle(path)).error().key, "infoDictionary");
  std::ofstream(path, std::ios::trunc) << "{not json";
  EXPECT_EQ(TenantConfig::fromMainBundle(Bundle(path)).error().key, "infoDictionary");
  std::ofstream(path, std::ios::trunc) << full().dump();
  EXPECT_EQ(TenantConfig::fromMainBundle(Bundle(path))->displayName, "Example");

  // The build's own bundle carries a complete identity.
  auto own = TenantConfig::fromMainBundle();
  ASSERT_TRUE(own) << own.error().description();
  EXPECT_FALSE(own->bundleIDBase.empty());
}

}  // namespace
}  // namespace orvane::app
