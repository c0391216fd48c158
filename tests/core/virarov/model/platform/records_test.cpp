/*
 * Tests the records exchanged with the host platform: how tunnel settings compare, how name server
 * groups are identified, and what text reaches logs and error messages. Sample records are filled
 * with recognisable addresses, names and keys, rendered, and searched for those strings. The last
 * test covers the low-level building blocks for quoting, durations and open-ended structs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/virarov/model/platform/log_form.h"
#include "core/virarov/model/platform/ns_group.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::model::platform {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, as sa() does, so the argument must be a valid
// literal.
IpAddr ip(std::string_view text) {
  return *IpAddr::parse(text);
}
SocketAddr sa(std::string_view text) {
  return *SocketAddr::parse(text);
}

// Spelled with a capital S in "Secret", so the search for lower-case "secret" would miss it; the
// test looks for the whole key instead.
constexpr std::string_view kPeerKey = "mH3SecretPeerKeyBase64xxxxxxxxxxxxxxxxxxxxx=";

// Has two routes so that a case can swap them, and at least one entry in each list so that there
// is something to alter or clear.
TunnelConfig sample_tunnel() {
  return TunnelConfig{"100.64.0.5/10",
                      1280,
                      {ip("100.64.0.53")},
                      {"corp.example"},
                      {"100.64.0.0/10", "198.18.0.0/15"},
                      {"corp.example"}};
}

TEST(TunnelConfigTest, EqualityIsFieldwiseAndOrdered) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(TunnelConfig&);
    bool equal;
  };
  // Comparison is literal, with no normalising: the same IPv4 address written as IPv4-mapped IPv6,
  // a domain that differs only in case, and the same routes in another order all count as changes.
  const Case cases[] = {
      {"unchanged", [](TunnelConfig&) {}, true},
      {"routes reordered", [](TunnelConfig& c) { std::swap(c.routes[0], c.routes[1]); }, false},
      {"dns as IPv4-mapped IPv6", [](TunnelConfig& c) { c.dns[0] = ip("::ffff:100.64.0.53"); },
       false},
      {"mtu", [](TunnelConfig& c) { c.mtu = 1420; }, false},
      {"address", [](TunnelConfig& c) { c.address = "100.64.0.5/32"; }, false},
      {"search domain case", [](TunnelConfig& c) { c.search_domains[0] = "Corp.example"; }, false},
      {"match domain removed", [](TunnelConfig& c) { c.match_domains.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sample, so that one change cannot mask or add to another.
    TunnelConfig changed = sample_tunnel();
    c.change(changed);
    EXPECT_EQ(changed == sample_tunnel(), c.equal) << c.name;
  }
}

// Log forms show a record's shape: which fields are set and how many, never an address, a
// name or a key.
TEST(PlatformLogFormTest, RecordsShowShapeNeverContent) {
  const TunnelConfig tunnel = sample_tunnel();
  EXPECT_EQ(fmt::format("{}", tunnel), log_form(tunnel));

  PeerInfo peer;
  peer.public_key = std::string(kPeerKey);
  peer.fqdn = "secret-host.corp.example";
  peer.connection_status = "Connected";
  peer.routed_networks = {"198.18.0.0/15"};
  peer.remote_endpoint = "198.18.7.7:51820";
  const std::string with_key = log_form(peer);
  // The form has to tell a missing key from a present one without printing it, which is why
  // with_key is taken before this line.
  peer.public_key.clear();
  EXPECT_NE(log_form(peer), with_key);  // a cleared key shows

  const NetworkInfo network{"secret-net",
                            "198.18.0.0/15",
                            std::string(kPeerKey),
                            "Selected",
                            true,
                            {{"db.corp.example", {"198.18.1.1"}}}};
  const PeerIceStats ice{IceCandidateKind::Relayed, std::nullopt, sa("198.18.0.1:1"),
                         sa("198.18.0.2:2"), 12};
  // Fills the connection, the host DNS and the group list, since an empty record would have
  // nothing to leak.
  Diagnostics diag;
  diag.connection.ip = "100.64.0.5";
  diag.host_dns = HostDnsDiag{{"198.18.0.53"}, std::nullopt, true};
  diag.ns_groups = std::vector<NsGroupDiag>{{"corp.example", {"198.18.0.53:53"}, true, false, 2}};

  for (const std::string& text : {log_form(tunnel), with_key, log_form(network),
                                  log_form(network.domains[0]), log_form(ice), log_form(diag)}) {
    // Prefixes such as "198.18" cover several sample addresses at once, with or without a mask or
    // port.
    for (std::string_view secret :
         {kPeerKey, std::string_view("100.64.0"), std::string_view("198.18"),
          std::string_view("corp.example"), std::string_view("secret")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(NsGroupTest, DiagListsUpstreamsInOrderAndRedactsDomain) {
  const platform::NsGroupHealth health{
      "corp.example", {sa("100.64.0.1:53"), sa("[fd00::1]:53")}, 4, true, true};
  const NsGroupDiag diag = NsGroupDiag::from(health);
  // Servers become text in their given order, with IPv6 in brackets before the port. The number 4
  // stands third in the health record but last here, so a positional mix-up would fail to compare.
  EXPECT_EQ(diag, (NsGroupDiag{"corp.example", {"100.64.0.1:53", "[fd00::1]:53"}, true, true, 4}));
  EXPECT_EQ(log_form(diag).find("corp"), std::string::npos);
  EXPECT_EQ(platform::log_form(health).find("corp"), std::string::npos);
}

TEST(NsGroupTest, IdentityIgnoresServerOrderButConfigEqualityDoesNot) {
  // Two entries share an address and differ in port, and one is IPv6, so the sort needs both a
  // rule for ports and one for families. List b is the exact reverse.
  const std::vector<SocketAddr> a{sa("[fd00::1]:53"), sa("100.64.0.2:53"), sa("100.64.0.1:54"),
                                  sa("100.64.0.1:53")};
  std::vector<SocketAddr> b(a.rbegin(), a.rend());
  const auto key = platform::identity_key("corp.example", a);
  EXPECT_EQ(key, platform::identity_key("corp.example", b));
  EXPECT_EQ(key.second, (std::vector<SocketAddr>{sa("100.64.0.1:53"), sa("100.64.0.1:54"),
                                                 sa("100.64.0.2:53"), sa("[fd00::1]:53")}));
  EXPECT_NE(key, platform::identity_key("Corp.example", a));  // the domain is taken as passed
  // The key sorts the servers but the config keeps their order, so reordering leaves a group's
  // identity alone and still counts as a changed config.
  EXPECT_NE((platform::NsGroupConfig{"corp.example", a, false}),
            (platform::NsGroupConfig{"corp.example", b, false}));
  EXPECT_NE((platform::NsGroupConfig{"corp.example", a, false}),
            (platform::NsGroupConfig{"corp.example", a, true}));
}

TEST(PlatformErrorTest, DetailNeverReachesEitherText) {
  for (const PlatformError& error : {PlatformError::configure_tunnel("host said: secret-detail"),
                                     PlatformError::unavailable("secret-detail")}) {
    EXPECT_NE(error.detail.find("secret-detail"), std::string::npos);  // kept for the host
    // Covers all three ways to turn the error into text: the message, the log form and fmt.
    for (const std::string& text :
         {std::string(error.message()), std::string(log_form(error)), fmt::format("{}", error)})
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(LogFormTest, QuotedAndDurationForms) {
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  // The largest unit that gives at least 1 is used, seconds being the largest, and trailing zeros
  // are cut: 1500ns is 1.5µs, 250ms stays in milliseconds, and 3600s is not turned into hours. The
  // minimum is the edge case, since its magnitude does not fit in a signed 64-bit count and cannot
  // simply be negated.
  const std::pair<std::chrono::nanoseconds, std::string_view> durations[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3600s, "3600s"},
      {90500ms, "90.5s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& [value, text] : durations) EXPECT_EQ(duration_form(value), text);
  EXPECT_EQ(LogForm("EngineHandle").non_exhaustive().finish(), "EngineHandle { .. }");
}

}  // namespace
}  // namespace orvane::virarov::model::platform
