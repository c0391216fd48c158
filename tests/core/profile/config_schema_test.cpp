/*
 * Checks how a stored profile document is loaded, how its URLs and keys are read, and how storage
 * errors turn into user-facing texts. Small helpers build JSON text, which goes through snapshot()
 * into load_config() or identity_state(). Loading fills in absent endpoints and rewrites one
 * legacy endpoint, and sets migrated when it changed something. Values of the wrong type pass
 * through loading untouched and give an error only when they are read.
 */
#include "core/profile/config_schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "core/profile/url_object.h"
#include "lib/secret/encoding.h"

namespace orvane::profile {
namespace {

// The text must be acceptable as a configuration; value() throws on an error, which fails the
// calling test.
OpaqueConfig snapshot(const std::string& text) {
  return OpaqueConfig::from_snapshot_slice(text).value();
}

// Gives the URL in its stored object form as JSON text, ready to be spliced into a larger
// document.
std::string stored(const char* url) {
  return url_object_value(url).value().dump();
}

std::string management_text(const LoadedConfig& loaded) {
  return get_url_value(loaded.config.get(keys::kManagementUrl)).value();
}

// Encodings of 31, 32 and 33 bytes are all 44 characters long and differ only in padding, so a
// check of the text length alone cannot tell them apart.
std::string key_b64(std::size_t bytes) {
  return secret::base64_encode(std::vector<std::uint8_t>(bytes, 7));
}

TEST(ConfigSchema, MissingFileLoadsTheDefaultEndpoints) {
  const auto loaded = load_config(std::nullopt).value();
  // Filling in defaults counts as a migration, even with no file to migrate from.
  EXPECT_TRUE(loaded.migrated);
  EXPECT_EQ(management_text(loaded), "https://api.orvane.io:443");
  EXPECT_EQ(get_url_value(loaded.config.get(keys::kAdminUrl)).value(), "https://app.orvane.io:443");
  std::vector<std::string> members;
  for (const auto& [key, value] : loaded.config.values().items()) members.push_back(key);
  // AdminURL would come first if members were sorted, so this also pins insertion order.
  EXPECT_EQ(members, (std::vector<std::string>{"ManagementURL", "AdminURL"}));
  // Loaded from nothing, the document still merges with a file that appears before the write.
  EXPECT_TRUE(loaded.config.is_snapshot());
}

TEST(ConfigSchema, DefaultsAndLegacyPortMigration) {
  // AdminURL already has a value here, so migrated depends on the management URL alone.
  const std::string admin = "\"AdminURL\":" + stored("https://admin.example.com");
  struct Case {
    std::string management;  // the stored "ManagementURL" member value
    bool migrated;
    const char* text;  // the management URL after loading
  };
  // Overwrites fields of a valid object directly, so the host keeps its exact case and port,
  // without passing through URL parsing.
  auto object_for = [](const char* scheme, const char* host, const char* path = "") {
    Json object = url_object_value("https://placeholder.example").value();
    object["Scheme"] = scheme;
    object["Host"] = host;
    object["Path"] = path;
    return object.dump();
  };
  // Only https with exactly "api.orvane.io:33073" is rewritten, and its path is dropped. Another
  // scheme, port, host or letter case leaves the value alone, while null is treated as absent and
  // gets the default.
  const Case cases[] = {
      {"null", true, "https://api.orvane.io:443"},
      {object_for("https", "api.orvane.io:33073"), true, "https://api.orvane.io:443"},
      {object_for("https", "api.orvane.io:33073", "/legacy/path"), true,
       "https://api.orvane.io:443"},
      {object_for("http", "api.orvane.io:33073"), false, "http://api.orvane.io:33073"},
      {object_for("https", "api.orvane.io:33074"), false, "https://api.orvane.io:33074"},
      {object_for("https", "API.orvane.io:33073"), false, "https://API.orvane.io:33073"},
      {object_for("https", "other.example:33073"), false, "https://other.example:33073"},
      {stored("https://self-hosted.example:8443"), false, "https://self-hosted.example:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.management);
    const auto loaded =
        load_config(snapshot("{\"ManagementURL\":" + c.management + "," + admin + "}")).value();
    EXPECT_EQ(loaded.migrated, c.migrated);
    EXPECT_EQ(management_text(loaded), c.text);
    EXPECT_EQ(get_url_value(loaded.config.get(keys::kAdminUrl)).value(),
              "https://admin.example.com:443");
  }
}

TEST(ConfigSchema, PresentValuesOfAnyTypeAreNeverReplaced) {
  const auto loaded =
      load_config(snapshot(R"({"ManagementURL":"https://x.example","AdminURL":5})")).value();
  EXPECT_FALSE(loaded.migrated);
  // A plain string is not the stored object form, yet loading keeps it; the type error comes from
  // get_url_value().
  EXPECT_EQ(*loaded.config.get(keys::kManagementUrl), Json("https://x.example"));
  EXPECT_EQ(get_url_value(loaded.config.get(keys::kManagementUrl)).error().text,
            "stored preference has an invalid JSON type");
  // Broken field types only skip the migration.
  const auto broken = load_config(
      snapshot(R"({"ManagementURL":{"Scheme":1,"Host":"api.orvane.io:33073"},"AdminURL":null})"));
  ASSERT_TRUE(broken.has_value());
  // The numeric Scheme keeps the legacy rule from matching; migrated is true because the null
  // AdminURL received its default.
  EXPECT_TRUE(broken->migrated);
}

TEST(ConfigSchema, IdentityStateOfTheStoredKey) {
  struct Case {
    std::string document;
    std::optional<IdentityState> state;  // nothing: the invalid-encoding error
  };
  // An empty string means no key yet, but null is an error here, unlike for the URLs, where null
  // counts as absent.
  const Case cases[] = {
      {"{}", IdentityState::Absent},
      {R"({"PrivateKey":""})", IdentityState::Absent},
      {"{\"PrivateKey\":\"" + key_b64(32) + "\"}", IdentityState::Present},
      {R"({"PrivateKey":null})", std::nullopt},
      {R"({"PrivateKey":5})", std::nullopt},
      {"{\"PrivateKey\":\"" + key_b64(31) + "\"}", std::nullopt},
      {R"({"PrivateKey":"not base64"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto document = snapshot(c.document);
    auto state = identity_state(&document);
    if (c.state) {
      EXPECT_EQ(state.value(), *c.state);
    } else {
      EXPECT_EQ(state.error().text, "profile device identity has an invalid encoding");
    }
  }
  // A null pointer stands for having no document at all and is not an error.
  EXPECT_EQ(identity_state(nullptr).value(), IdentityState::Absent);
}

TEST(ConfigSchema, WireguardKeysAreCanonicalBase64OfThirtyTwoBytes) {
  const std::string key = key_b64(32);
  EXPECT_TRUE(decode_wireguard_key(key).has_value());
  std::string trailing_bits = key;
  // In a 32-byte key the character at 42 carries four data bits and two spare bits that must be
  // zero. 'x' has the value 49, binary 110001, so its spare bits are 01 and the text is not
  // canonical.
  trailing_bits[42] = 'x';
  // Covers missing padding, one byte too few, one too many, empty text, a leading space and
  // non-zero spare bits.
  for (const std::string& bad :
       {key.substr(0, 43), key_b64(31), key_b64(33), std::string(), " " + key, trailing_bits}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_wireguard_key(bad).error().text,
              "committed pre-shared key has an invalid encoding");
  }
}

TEST(ConfigSchema, StoreFailuresMapToFixedTextsWithoutPaths) {
  struct Case {
    ConfigError error;
    const char* read;
    const char* write;
  };
  // The io case carries a path and a reason; neither may appear in the expected texts.
  const Case cases[] = {
      {ConfigError::json("x"), "profile configuration is malformed",
       "profile configuration could not be encoded"},
      {ConfigError::root_not_object(), "profile configuration is malformed",
       "profile configuration could not be encoded"},
      {ConfigError::invalid_name("profile name"), "profile configuration is invalid",
       "profile configuration is invalid"},
      {ConfigError::io("/secret/path", "denied"), "profile configuration could not be read",
       "profile configuration could not be written"},
  };
  for (const auto& c : cases) {
    // The read error is compared with its category prefix, the write error by its bare text.
    EXPECT_EQ(read_error(c.error).display(), std::string("invalid configuration: ") + c.read);
    EXPECT_EQ(write_error(c.error).text, c.write);
  }
  // An empty object lacks both URLs, so loading adds defaults and reports a migration.
  EXPECT_EQ(load_config(snapshot("{}")).value().migrated, true);
}

}  // namespace
}  // namespace orvane::profile
