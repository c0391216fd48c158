#include "core/profile/url_object.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"

namespace orvane::profile {
namespace {

constexpr const char* kFail = "<fail>";

struct UrlCase {
  const char* text;
  const char* host;       // Host after parsing, or kFail when parsing fails
  const char* printed;    // the text form of the parsed object
  const char* authority;  // canonical authority, or kFail when the runtime rule refuses it
};

// One row per behaviour: parse, print, the runtime endpoint rule and the canonical authority.
const UrlCase kUrlCases[] = {
    {"HTTPS://Api.Example.COM", "Api.Example.COM:443", "https://Api.Example.COM:443",
     "api.example.com:443"},
    {"https://Example.com./", "Example.com.:443", "https://Example.com.:443/", "example.com:443"},
    {"https://192.0.2.1:8443/api", "192.0.2.1:8443", "https://192.0.2.1:8443/api",
     "192.0.2.1:8443"},
    {"https://[2001:DB8::1]", "[2001:DB8::1]:443", "https://[2001:DB8::1]:443",
     "[2001:db8::1]:443"},
    {"https://[2001:0db8:0000:0000:0000:0000:0002:0001]:443",
     "[2001:0db8:0000:0000:0000:0000:0002:0001]:443",
     "https://[2001:0db8:0000:0000:0000:0000:0002:0001]:443", "[2001:db8::2:1]:443"},
    {"https://[2001:db8:0:1:1:1:1:1]", "[2001:db8:0:1:1:1:1:1]:443",
     "https://[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},
    {"https://[2001:db8:0:0:1:0:0:1]", "[2001:db8:0:0:1:0:0:1]:443",
     "https://[2001:db8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
    {"https://[::FFFF:192.0.2.1]:9", "[::FFFF:192.0.2.1]:9", "https://[::FFFF:192.0.2.1]:9",
     "[::ffff:192.0.2.1]:9"},
    {"https://[fe80::1%25en0]:8443", "[fe80::1%en0]:8443", "https://[fe80::1%25en0]:8443", kFail},
    {"http://example.com", "example.com:80", "http://example.com:80", kFail},
    {"https://user:p%40ss@example.com", "example.com:443", "https://@example.com:443", kFail},
    {"https://example.com:0", "example.com:0", "https://example.com:0", kFail},
    {"https://example.com:99999", "example.com:99999", "https://example.com:99999", kFail},
    {"https://bad-.example.com", "bad-.example.com:443", "https://bad-.example.com:443", kFail},
    {"https:opaque", ":443", "https:opaque", kFail},
    {"https:/only/path", ":443", "https://:443/only/path", kFail},
    {"https://example.com/a%2Fb", "example.com:443", "https://example.com:443/a%2Fb",
     "example.com:443"},
    {"https://example.com/a b", "example.com:443", "https://example.com:443/a%20b",
     "example.com:443"},
    {"https://example.com/x?", "example.com:443", "https://example.com:443/x?", "example.com:443"},
    {"https://example.com/p?q=1#frag", "example.com:443", "https://example.com:443/p?q=1#frag",
     "example.com:443"},
    {"ftp://example.com", kFail, "", kFail},
    {"example.com:443", kFail, "", kFail},
    {"//example.com", kFail, "", kFail},
    {":443", kFail, "", kFail},
    {"", kFail, "", kFail},
    {"https://example.com:+443", kFail, "", kFail},
    {"https://exa mple.com", kFail, "", kFail},
    {"https://[::1", kFail, "", kFail},
    {"https://[::1]x", kFail, "", kFail},
    {"https://ex%41mple.com", kFail, "", kFail},
    {"https://us er@example.com", kFail, "", kFail},
    {"https://example.com/%zz", kFail, "", kFail},
    {"https://example.com/%ff", kFail, "", kFail},
};

TEST(UrlObject, ParsePrintRuntimeRuleAndAuthorityTable) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.text);
    auto url = go_profile_url(c.text);
    if (std::string(c.host) == kFail) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().text, "endpoint preference is invalid");
      EXPECT_FALSE(url_object_value(c.text).has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->to_go_string(), c.printed);
    // The stored object reads back to the same value.
    EXPECT_EQ(UrlObject::from_fields(url->to_json()).value(), *url);
    auto authority = management_authority(c.text);
    if (std::string(c.authority) == kFail) {
      EXPECT_FALSE(url->require_runtime_endpoint().has_value());
      ASSERT_FALSE(authority.has_value());
      EXPECT_EQ(authority.error().text, "endpoint preference is invalid");
    } else {
      EXPECT_TRUE(url->require_runtime_endpoint().has_value());
      EXPECT_EQ(authority.value(), c.authority);
    }
  }
}

TEST(UrlObject, ParsedFieldsFollowTheStoredLayout) {
  const auto url = go_profile_url("https://user@Host.example/a%2Fb?x=1#y").value();
  EXPECT_TRUE(url.user);
  EXPECT_EQ(url.path, "/a/b");
  EXPECT_EQ(url.raw_path, "/a%2Fb");
  EXPECT_EQ(url.raw_query, "x=1#y");
  EXPECT_EQ(url.fragment, "");
  EXPECT_TRUE(go_profile_url("https://h/x?").value().force_query);

  const Json stored = go_profile_url("https://api.example.com").value().to_json();
  std::vector<std::string> members;
  for (const auto& [key, value] : stored.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"Scheme", "Opaque", "User", "Host", "Path",
                                               "RawPath", "OmitHost", "ForceQuery", "RawQuery",
                                               "Fragment", "RawFragment"}));
  EXPECT_TRUE(stored["User"].is_null());
}

Json stored_url(std::initializer_list<std::pair<const char*, Json>> members) {
  Json object = Json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

TEST(UrlObject, StoredObjectsPrintByTheOtherClientsRules) {
  struct Case {
    Json object;
    const char* printed;
  };
  const Case cases[] = {
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"Path", "/a b"}}), "https://h:1/a%20b"},
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"Path", "*"}}), "https://h:1/%2A"},
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"Path", "/a/b"}, {"RawPath", "/a%2Fb"}}),
       "https://h:1/a%2Fb"},
      // A raw path that does not decode to the path is ignored.
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"Path", "/a"}, {"RawPath", "/b"}}),
       "https://h:1/a"},
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"User", Json::object({{"u", 1}})}}),
       "https://@h:1"},
      {stored_url({{"Path", "a:b/c"}}), "./a:b/c"},
      {stored_url({{"Scheme", "https"}, {"Host", "h"}, {"Path", "x"}}), "https://h/x"},
      {stored_url({{"Scheme", "https"}, {"Host", "h:1"}, {"Fragment", "a b"}}),
       "https://h:1#a%20b"},
      {stored_url({{"Scheme", "https"}, {"Host", "[fe80::1%en0]:1"}}), "https://[fe80::1%25en0]:1"},
      {stored_url({{"Scheme", "https"}, {"OmitHost", true}, {"Path", "/p"}}), "https:/p"},
      {stored_url({{"Scheme", nullptr}, {"Host", nullptr}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object.dump());
    EXPECT_EQ(get_url_value(&c.object).value(), c.printed);
  }
}

TEST(UrlObject, StoredMembersOfTheWrongTypeAreRefused) {
  const Json bad[] = {
      stored_url({{"User", "name"}}),      stored_url({{"Host", 443}}),
      stored_url({{"OmitHost", "false"}}), stored_url({{"ForceQuery", 0}}),
      Json("https://example.com"),         Json::array(),
  };
  for (const auto& value : bad) {
    SCOPED_TRACE(value.dump());
    auto text = get_url_value(&value);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text, "stored preference has an invalid JSON type");
  }
  EXPECT_EQ(get_url_value(nullptr).value(), "");
  const Json null_value;
  EXPECT_EQ(get_url_value(&null_value).value(), "");
}

TEST(UrlObject, DurableEndpointAndAuthorityOfStoredValues) {
  const Json no_port = stored_url({{"Scheme", "https"}, {"Host", "example.com"}});
  const Json plus_port = stored_url({{"Scheme", "https"}, {"Host", "example.com:+443"}});
  const Json http = go_profile_url("http://example.com").value().to_json();
  for (const Json* value : {&no_port, &plus_port, &http}) {
    SCOPED_TRACE(value->dump());
    EXPECT_EQ(durable_endpoint(value).error().text, "endpoint preference is invalid");
    EXPECT_TRUE(get_url_value(value).has_value());
  }
  EXPECT_EQ(durable_endpoint(nullptr).value(), "");
  EXPECT_EQ(canonical_authority(nullptr).error().text, "endpoint preference is invalid");
  const Json text_value("https://example.com:443");
  EXPECT_EQ(durable_endpoint(&text_value).error().text,
            "stored preference has an invalid JSON type");
  EXPECT_EQ(canonical_authority(&text_value).error().text, "endpoint preference is invalid");

  const Json a = url_object_value("https://API.example.com/one").value();
  const Json b = url_object_value("https://api.example.com:443/two?x").value();
  EXPECT_EQ(canonical_authority(&a).value(), canonical_authority(&b).value());
  EXPECT_EQ(durable_endpoint(&a).value(), "https://API.example.com:443/one");
}

TEST(UrlObject, HostAndPortSplitting) {
  struct Case {
    const char* host;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "443"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"[::1]:8443", "::1", "8443"},
      {"[::1]", "::1", ""},
      {"example.com:+443", "example.com:+443", "+443"},
      {"[", "[", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(go_hostname(c.host), c.hostname);
    EXPECT_EQ(go_port(c.host), c.port);
  }
}

TEST(UrlObject, RuntimeHttpsAuthorityAndPortNumbers) {
  using Result = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(runtime_https_authority("https://Host:443/x"), (Result{{"Host", 443}}));
  EXPECT_EQ(runtime_https_authority("https://[::1]:8443"), (Result{{"::1", 8443}}));
  for (const char* bad :
       {"HTTPS://h:1", "https://h", "https://h:0", "https://u@h:1", "https://[fe80::1%en0]:1",
        "https://[::1]", "https://:1", "https://a:b:1", "http://h:1", "https://"}) {
    EXPECT_FALSE(runtime_https_authority(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("00443"), 443);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad : {"", "+", "-", "-1", "65536", "99999999999", "8o"}) {
    EXPECT_FALSE(parse_port(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvane::profile
