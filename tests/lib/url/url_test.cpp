#include "lib/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using url::ParseError;
using url::Url;

TEST(UrlTest, RelayAddressesBecomeRelayUrls) {
  // What the relay client does with a converted address: the path goes, the rest is kept and
  // the default port dropped.
  struct Row {
    const char* input;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{
           {"wss://192.0.2.1:443", "wss://192.0.2.1/relay"},
           {"ws://192.0.2.1:8080/x?y=1", "ws://192.0.2.1:8080/relay?y=1"},
           {"wss://192.0.2.1/", "wss://192.0.2.1/relay"},
           {"ws://Relay.Example:80/a/b#f", "ws://relay.example/relay#f"},
           {"wss://[2001:DB8::1]:443", "wss://[2001:db8::1]/relay"},
       }) {
    auto parsed = Url::parse(row.input);
    ASSERT_TRUE(parsed) << row.input;
    parsed->set_pathname("/relay");
    EXPECT_EQ(parsed->href(), row.expected);
  }
}

TEST(UrlTest, ComponentsOfAParsedUrl) {
  const auto u = Url::parse("HTTPS://User:P%41ss@Example.COM:8443/a/../b/./c?x=1&y#frag").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "P%41ss");
  EXPECT_EQ(u.host().kind, url::Host::Kind::Domain);
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_default(), 8443);
  EXPECT_EQ(u.pathname(), "/b/c");
  EXPECT_EQ(u.query(), "x=1&y");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.origin(), "https://example.com:8443");
  EXPECT_EQ(u.href(), "https://User:P%41ss@example.com:8443/b/c?x=1&y#frag");

  const auto bare = Url::parse("http://h").value();
  EXPECT_EQ(bare.port(), std::nullopt);
  EXPECT_EQ(bare.port_or_default(), 80);
  EXPECT_EQ(bare.pathname(), "/");
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);
  EXPECT_EQ(Url::parse("http://h/?#").value().href(), "http://h/?#");
  EXPECT_EQ(Url::parse("http://h/?#").value().search(), "");
}

TEST(UrlTest, HostKindsCarryTheirAddress) {
  const auto v4 = Url::parse("http://0x7f.1:8080/").value();
  EXPECT_EQ(v4.host().kind, url::Host::Kind::Ipv4);
  EXPECT_EQ(v4.host().ipv4, 0x7F000001u);
  EXPECT_EQ(v4.hostname(), "127.0.0.1");

  const auto v6 = Url::parse("http://[::1]:8080/").value();
  EXPECT_EQ(v6.host().kind, url::Host::Kind::Ipv6);
  EXPECT_EQ(v6.host().ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(v6.hostname(), "[::1]");
  EXPECT_EQ(v6.host_and_port(), "[::1]:8080");

  EXPECT_EQ(Url::parse("http://LocalHost:1/").value().host().domain, "localhost");
}

TEST(UrlTest, BadInputsFailWithTheirKind) {
  struct Row {
    std::string input;
    ParseError error;
  };
  for (const Row& row : std::vector<Row>{
           {"", ParseError::RelativeUrlWithoutBase},
           {"/relay", ParseError::RelativeUrlWithoutBase},
           {"wss://", ParseError::EmptyHost},
           {"http://user@/", ParseError::EmptyHost},
           {"http://:80/", ParseError::EmptyHost},
           {"http://h:65536/", ParseError::InvalidPort},
           {"http://h:8a/", ParseError::InvalidPort},
           {"http://h:99999999999999999999/", ParseError::InvalidPort},
           {"http://256.0.0.1/", ParseError::InvalidIpv4Address},
           {"http://1.2.3.09/", ParseError::InvalidIpv4Address},
           {"http://[1:::2]/", ParseError::InvalidIpv6Address},
           {"http://[::1/", ParseError::InvalidIpv6Address},
           {"http://a b/", ParseError::InvalidDomainCharacter},
           {"http://a%25b/", ParseError::InvalidDomainCharacter},
           {"http://xn--abc.com/", ParseError::IdnaError},
           {"http://a\xe2\x80\x8d.com/", ParseError::IdnaError},
           {"http://%C3.com/", ParseError::IdnaError},
           // UTS #46 refuses right-to-left labels that break the bidi rule, where Node 20
           // accepts some of them.
           {"http://a\xd9\xa1.com/", ParseError::IdnaError},
           {"http://1\xd7\x90.com/", ParseError::IdnaError},
           {"file:///etc/passwd", ParseError::UnsupportedScheme},
           {"rels://relay.example", ParseError::UnsupportedScheme},
           {"javascript:alert(1)", ParseError::UnsupportedScheme},
           {"http://h/" + std::string(url::kMaxInputLength, 'a'), ParseError::TooLong},
       }) {
    const auto parsed = Url::parse(row.input);
    ASSERT_FALSE(parsed) << row.input.substr(0, 60) << " gave " << parsed->href();
    EXPECT_EQ(parsed.error(), row.error) << row.input.substr(0, 60);
  }
  EXPECT_EQ(url::to_string(ParseError::EmptyHost), "empty host");
}

TEST(UrlTest, RelativeResolution) {
  const auto base = Url::parse("http://u:p@a:81/b/c?q#f").value();
  struct Row {
    const char* input;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{
           {"d", "http://u:p@a:81/b/d"},
           {"../../../d", "http://u:p@a:81/d"},
           {"?x", "http://u:p@a:81/b/c?x"},
           {"#g", "http://u:p@a:81/b/c?q#g"},
           {"", "http://u:p@a:81/b/c?q"},
           {"//e/f", "http://e/f"},
           {"http:g", "http://u:p@a:81/b/g"},
           {"https:g", "https://g/"},
           {"\\x", "http://u:p@a:81/x"},
       }) {
    const auto joined = base.join(row.input);
    ASSERT_TRUE(joined) << row.input;
    EXPECT_EQ(joined->href(), row.expected) << row.input;
  }
}

TEST(UrlTest, CallbackTargetsResolveAgainstAPlaceholderBase) {
  const auto base = Url::parse("http://callback.invalid").value();
  const auto target = base.join("/cb/../auth?code=a%2Bb+c&state=x").value();
  EXPECT_EQ(target.pathname(), "/auth");
  EXPECT_EQ(target.query(), "code=a%2Bb+c&state=x");
  // An absolute-form or scheme-relative target would replace the host; callers only look at
  // the path and query.
  EXPECT_EQ(base.join("//evil.example/x").value().pathname(), "/x");
}

TEST(UrlTest, AppendedPairsFollowTheExistingQueryText) {
  struct Row {
    const char* endpoint;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{
           {"https://idp.example/authorize",
            "https://idp.example/authorize?a=1&scope=openid+email"},
           {"https://idp.example/authorize?",
            "https://idp.example/authorize?a=1&scope=openid+email"},
           {"https://idp.example/authorize?x=%7e&",
            "https://idp.example/authorize?x=%7e&&a=1&scope=openid+email"},
           {"https://idp.example/a?k=v#frag",
            "https://idp.example/a?k=v&a=1&scope=openid+email#frag"},
       }) {
    auto u = Url::parse(row.endpoint).value();
    u.append_query_pair("a", "1");
    u.append_query_pair("scope", "openid email");
    EXPECT_EQ(u.href(), row.expected);
  }
}

TEST(UrlTest, FormUrlencoding) {
  EXPECT_EQ(url::form_urlencode("aZ09*-._ ~!'()/:?=&+%\xc3\xbc"),
            "aZ09*-._+%7E%21%27%28%29%2F%3A%3F%3D%26%2B%25%C3%BC");
  EXPECT_EQ(url::form_urlencode("http://127.0.0.1:53000/"), "http%3A%2F%2F127.0.0.1%3A53000%2F");
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"grant_type", "authorization_code"}, {"redirect uri", "a&b=c"}};
  EXPECT_EQ(url::form_urlencoded_serialize(pairs),
            "grant_type=authorization_code&redirect+uri=a%26b%3Dc");
  EXPECT_EQ(url::form_urlencoded_serialize({}), "");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(url::form_urlencoded_parse("code=a%2Bb+c&&state&=v&x=1=2&%zz=%C3%BC%FF"),
            (Pairs{{"code", "a+b c"},
                   {"state", ""},
                   {"", "v"},
                   {"x", "1=2"},
                   {"%zz", "\xc3\xbc\xef\xbf\xbd"}}));
  EXPECT_TRUE(url::form_urlencoded_parse("").empty());
  EXPECT_EQ(url::percent_decode("%41%4a%4%zz%"), "AJ%4%zz%");
}

TEST(UrlTest, SearchSetter) {
  auto u = Url::parse("http://h/p?old#f").value();
  u.set_search("?a b'");
  EXPECT_EQ(u.href(), "http://h/p?a%20b%27#f");
  u.set_search("");
  EXPECT_EQ(u.href(), "http://h/p#f");
  u.clear_fragment();
  EXPECT_EQ(u.href(), "http://h/p");
}

TEST(UrlTest, PortSetterDropsTheSchemesDefault) {
  auto u = Url::parse("http://[::1]:8123/cb?x").value();
  u.set_port(40000);
  EXPECT_EQ(u.href(), "http://[::1]:40000/cb?x");
  u.set_port(80);
  EXPECT_EQ(u.href(), "http://[::1]/cb?x");
  EXPECT_FALSE(u.port());
}

}  // namespace
