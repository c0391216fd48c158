#include <gtest/gtest.h>

#include "core/grpc_transport/tls.h"
#include "core/grpc_transport/uri.h"

namespace orvane::grpc_transport {
namespace {

TEST(UriTest, HostAndPortRules) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"https://[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"https://example.com", "example.com", 443},
      {"HTTPS://example.com", "example.com", 443},  // schemes ignore letter case
      {"Https://example.com/p", "example.com", 443},
      {"HTTPS://example.com:8080", "example.com", 8080},
      {"HTTP://example.com", "example.com", 80},
      {"httpss://example.com", "example.com", 80},
      {"http://example.com", "example.com", 80},
      {"ftp://example.com/x", "example.com", 80},
      {"example.com:9000", "example.com", 9000},
      {"example.com", "example.com", 80},
      {"https://user@host.example:1", "host.example", 1},
  };
  for (const auto& c : cases) {
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri) << c.text;
    auto host = normalized_uri_host(*uri);
    ASSERT_TRUE(host) << c.text;
    EXPECT_EQ(*host, c.host) << c.text;
    EXPECT_EQ(uri->port_or_default(), c.port) << c.text;
  }
  auto no_authority = parse_uri("/only/a/path");
  ASSERT_TRUE(no_authority);
  auto missing = normalized_uri_host(*no_authority);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connector URI has no host");

  for (const char* bad : {"", "https://", "https://exa mple.com", "https://host:99999",
                          "https://[::1", "1http://x", "https://host:1:2"}) {
    EXPECT_FALSE(parse_uri(bad)) << bad;
  }
}

TEST(TlsServerNameTest, DnsNamesIpAddressesAndRefusals) {
  // Letter case and a trailing dot survive in the name, while the brackets of an IPv6 literal are
  // dropped.
  const struct {
    const char* endpoint;
    bool ok;
    ServerName::Kind kind;
    const char* name;
  } cases[] = {
      {"https://mgmt.example.com", true, ServerName::Kind::Dns, "mgmt.example.com"},
      {"https://Mgmt.Example.com.", true, ServerName::Kind::Dns, "Mgmt.Example.com."},
      {"https://under_score.example", true, ServerName::Kind::Dns, "under_score.example"},
      {"https://10.0.0.1", true, ServerName::Kind::Ip, "10.0.0.1"},
      {"https://[2001:db8::1]:8443", true, ServerName::Kind::Ip, "2001:db8::1"},
      {"https://1.2.3", false, {}, "1.2.3"},
      {"https://-bad.example", false, {}, "-bad.example"},
      {"https://a..b", false, {}, "a..b"},
      {"https://:443", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto uri = parse_uri(c.endpoint);
    ASSERT_TRUE(uri) << c.endpoint;
    auto name = tls_server_name(*uri);
    EXPECT_EQ(name.has_value(), c.ok) << c.endpoint;
    EXPECT_EQ(accepts_tls_server_name(c.endpoint), c.ok) << c.endpoint;
    // If c.ok and the result disagree, neither branch runs: line-by-line expectations above have
    // failed already, and reading the absent side of the result would be invalid.
    if (c.ok && name) {
      EXPECT_EQ(name->kind, c.kind) << c.endpoint;
      EXPECT_EQ(name->name, c.name);
    } else if (!c.ok && !name) {
      EXPECT_EQ(name.error().kind, TlsConnectorError::Kind::InvalidServerName);
      EXPECT_EQ(name.error().message(), std::string("invalid TLS server name: ") + c.name);
    }
  }
  // A DNS label holds at most 63 characters, so these two names sit on either side of the limit.
  EXPECT_FALSE(valid_dns_name(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(valid_dns_name(std::string(63, 'a') + ".example"));
}

}  // namespace
}  // namespace orvane::grpc_transport
