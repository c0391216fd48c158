/*
 * Pins down how the platform records compare and how they are turned into text. The log forms show
 * presence flags, counts and enum names in place of addresses, domains and keys, and the tests
 * check this both by exact text and by searching for the planted values. Name-server groups have
 * two notions of sameness, an identity key that ignores server order and a config equality that
 * does not. The remaining cases cover error texts, string quoting, duration formatting and the
 * default cache hooks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/virarov/engine/platform/log_form.h"
#include "core/virarov/engine/platform/ns_group.h"
#include "core/virarov/engine/platform/platform.h"
#include "core/virarov/engine/platform/records.h"

namespace orvane::virarov::platform {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, as does sa below, so both are only for literals known
// to be valid.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }
SocketAddr sa(std::string_view text) { return *SocketAddr::parse(text); }

// Placed in the peer and network records and later searched for in their log forms.
constexpr std::string_view kPeerKey = "mH3SecretPeerKeyBase64xxxxxxxxxxxxxxxxxxxxx=";

// Returns a fresh value on each call, so one case cannot affect another. It holds two routes so
// that swapping them makes a real difference.
TunnelConfig sample_tunnel() {
  return TunnelConfig{"100.64.0.5/10", 1280, {ip("100.64.0.53")}, {"corp.example"},
                      {"100.64.0.0/10", "198.18.0.0/15"}, {"corp.example"}};
}

// Equality compares the values as stored: list order and letter case count, and an IPv4-mapped
// IPv6 address differs from its plain IPv4 form.
TEST(TunnelConfigTest, EqualityIsFieldwiseAndOrdered) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(TunnelConfig&);
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](TunnelConfig&) {}, true},
      {"routes reordered",
       [](TunnelConfig& c) { std::swap(c.routes[0], c.routes[1]); }, false},
      {"dns as IPv4-mapped IPv6", [](TunnelConfig& c) { c.dns[0] = ip("::ffff:100.64.0.53"); },
       false},
      {"mtu", [](TunnelConfig& c) { c.mtu = 1420; }, false},
      {"address", [](TunnelConfig& c) { c.address = "100.64.0.5/32"; }, false},
      {"search domain case", [](TunnelConfig& c) { c.search_domains[0] = "Corp.example"; }, false},
      {"match domain removed", [](TunnelConfig& c) { c.match_domains.clear(); }, false},
  };
  for (const auto& c : cases) {
    TunnelConfig changed = sample_tunnel();
    c.change(changed);
    EXPECT_EQ(changed == sample_tunnel(), c.equal) << c.name;
  }
}

TEST(PlatformLogFormTest, RecordsShowShapeNeverContent) {
  const TunnelConfig tunnel = sample_tunnel();
  // The two routes become route_count: 2, and the address becomes a flag. The MTU is printed as a
  // number.
  EXPECT_EQ(log_form(tunnel),
            "TunnelConfig { address_configured: true, mtu: 1280, dns_count: 1, "
            "search_domain_count: 1, route_count: 2, match_domain_count: 1 }");
  EXPECT_EQ(fmt::format("{}", tunnel), log_form(tunnel));

  PeerInfo peer;
  peer.public_key = std::string(kPeerKey);
  peer.ip = "";  // present but empty
  peer.fqdn = "secret-host.corp.example";
  peer.connection_status = "Connected";
  peer.management_presence = PeerManagementPresence::Online;
  peer.routed_networks = {"198.18.0.0/15"};
  peer.active_transport = ActiveTransport::Ice;
  peer.ice_local_candidate = IceCandidateKind::Host;
  peer.remote_endpoint = "198.18.7.7:51820";
  peer.tx_bytes = 10;
  // Enum fields are printed by name, with Some or None where they are optional. Free text,
  // endpoints and counters become flags, so tx_bytes of 10 reads as present while the unset
  // rx_bytes does not.
  EXPECT_EQ(log_form(peer),
            "PeerInfo { public_key_configured: true, ip_configured: true, fqdn_configured: true, "
            "connection_status_configured: true, management_presence: Online, "
            "routed_networks_count: 1, conn_status_update_ms_present: false, "
            "last_handshake_at_ms_present: false, active_transport: Some(Ice), "
            "ice_local_candidate: Some(Host), ice_remote_candidate: None, "
            "local_endpoint_present: false, remote_endpoint_present: true, "
            "last_rtt_ms_present: false, tx_bytes_present: true, rx_bytes_present: false }");
  // An emptied key turns its flag to false, so this flag follows the content of the string.
  peer.public_key.clear();
  EXPECT_NE(log_form(peer).find("public_key_configured: false"), std::string::npos);

  const NetworkInfo network{"secret-net", "198.18.0.0/15", std::string(kPeerKey), "Selected",
                            true, {{"db.corp.example", {"198.18.1.1"}}}};
  // Even the harmless-looking status text is reduced to a flag; only the selected switch and the
  // number of domains are shown.
  EXPECT_EQ(log_form(network),
            "NetworkInfo { name_configured: true, network_configured: true, peer_configured: true, "
            "status_configured: true, selected: true, domains_count: 1 }");
  EXPECT_EQ(log_form(network.domains[0]),
            "DomainInfo { domain_configured: true, resolved_ips_count: 1 }");

  // The remote kind is left out on purpose to show None beside a filled local one; 12 is the
  // round-trip time, printed only as present.
  const PeerIceStats ice{IceCandidateKind::Relayed, std::nullopt, sa("198.18.0.1:1"),
                         sa("198.18.0.2:2"), 12};
  EXPECT_EQ(log_form(ice),
            "PeerIceStats { local_candidate: Some(Relayed), remote_candidate: None, "
            "local_endpoint_present: true, remote_endpoint_present: true, "
            "last_rtt_ms_present: true }");

  // Looks for five planted fragments in four forms. Short prefixes such as 198.18 catch routes,
  // candidates and endpoints alike, so a newly added field that prints its value is likely to fail
  // here.
  for (const std::string& text :
       {log_form(tunnel), log_form(peer), log_form(network), log_form(ice)}) {
    for (std::string_view secret : {kPeerKey, std::string_view("100.64.0"),
                                    std::string_view("198.18"), std::string_view("corp.example"),
                                    std::string_view("secret")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(PlatformLogFormTest, DiagnosticsNestsEachPartsForm) {
  Diagnostics diag;
  // The quotation marks in the version show that nested strings are escaped when printed.
  diag.build.core_version = "1.2.3 \"dev\"";
  diag.control_plane.mgmt_state = MgmtState::BackingOff;
  // The sync time is printed only as present, unlike the tenant block's next attempt below, whose
  // value 77 appears in full.
  diag.control_plane.mgmt_last_sync_epoch_ms = 5;
  diag.control_plane.mgmt_reconnects = 3;
  diag.connection.state = SessionState::Connected;
  diag.connection.ip = "100.64.0.5";
  // The interface name is printed as it is, while the address next to it becomes ip_present.
  diag.connection.iface = "orvane0";
  diag.host_dns = HostDnsDiag{{"198.18.0.53"}, std::nullopt, true};
  diag.lazy_connection_enabled = false;
  // The domain comes out as [redacted] and the upstream list as a count; the flags and the failure
  // count of 2 stay readable.
  diag.ns_groups = std::vector<NsGroupDiag>{{"corp.example", {"198.18.0.53:53"}, true, false, 2}};
  diag.tenant_block = TenantBlockState{TenantBlockReason::NoActivePlan, 77};
  EXPECT_EQ(log_form(diag),
            "Diagnostics { build: BuildInfo { core_version: \"1.2.3 \\\"dev\\\"\" }, "
            "control_plane: ControlPlaneDiag { mgmt_state: Some(BackingOff), "
            "mgmt_last_sync_epoch_ms_present: true, mgmt_reconnects: Some(3), signal_state: None, "
            "stream_age_ms: None, netmap_rev: None }, "
            "connection: ConnectionDiag { state: Some(Connected), uptime_ms: None, "
            "ip_present: true, mtu: None, iface: Some(\"orvane0\") }, "
            "host_dns: Some(HostDnsDiag { resolvers_count: 1, last_resolve_epoch_ms_present: false, "
            "produced_no_addresses: true }), lazy_connection_enabled: Some(false), "
            "ns_groups: Some([NsGroupDiag { domain: \"[redacted]\", upstreams_count: 1, "
            "search_domain: true, disabled: false, failures: 2 }]), "
            "tenant_block: Some(TenantBlockState { reason: NoActivePlan, "
            "next_attempt_epoch_ms: Some(77) }) }");
}

TEST(NsGroupTest, DiagListsUpstreamsInOrderAndRedactsDomain) {
  // The failure count sits third here but last in NsGroupDiag, so the 4 has to move during the
  // conversion.
  const io::NsGroupHealth health{"corp.example", {sa("100.64.0.1:53"), sa("[fd00::1]:53")}, 4,
                                 true, true};
  const NsGroupDiag diag = NsGroupDiag::from(health);
  // The diagnostic record itself keeps the domain and renders upstreams as text, with brackets
  // around IPv6. Hiding happens only in the log form.
  EXPECT_EQ(diag, (NsGroupDiag{"corp.example", {"100.64.0.1:53", "[fd00::1]:53"}, true, true, 4}));
  EXPECT_EQ(log_form(diag).find("corp"), std::string::npos);
  EXPECT_EQ(io::log_form(health).find("corp"), std::string::npos);
}

TEST(NsGroupTest, IdentityIgnoresServerOrderButConfigEqualityDoesNot) {
  const std::vector<SocketAddr> a{sa("[fd00::1]:53"), sa("100.64.0.2:53"), sa("100.64.0.1:54"),
                                  sa("100.64.0.1:53")};
  // The same servers in reverse, so any dependence on order would give a different key.
  std::vector<SocketAddr> b(a.rbegin(), a.rend());
  const auto key = io::identity_key("corp.example", a);
  EXPECT_EQ(key, io::identity_key("corp.example", b));
  EXPECT_EQ(key.second, (std::vector<SocketAddr>{sa("100.64.0.1:53"), sa("100.64.0.1:54"),
                                                 sa("100.64.0.2:53"), sa("[fd00::1]:53")}));
  EXPECT_NE(key, io::identity_key("Corp.example", a));  // the domain is taken as passed
  // Configs compare their server lists in order, so two with the same identity key can still be
  // unequal, as can two that differ only in the flag.
  EXPECT_NE((io::NsGroupConfig{"corp.example", a, false}),
            (io::NsGroupConfig{"corp.example", b, false}));
  EXPECT_NE((io::NsGroupConfig{"corp.example", a, false}),
            (io::NsGroupConfig{"corp.example", a, true}));
}

TEST(PlatformErrorTest, DetailNeverReachesEitherText) {
  struct Case {
    PlatformError error;
    std::string_view message;
    std::string_view log;
  };
  const Case cases[] = {
      {PlatformError::configure_tunnel("host said: secret-detail"), "configure tunnel failed",
       "ConfigureTunnel"},
      {PlatformError::protect_socket(), "protect socket failed", "ProtectSocket"},
      {PlatformError::unavailable("secret-detail"), "platform unavailable", "Unavailable"},
  };
  for (const auto& c : cases) {
    // Three routes to text are checked, since a formatter that bypassed log_form could print the
    // detail.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(log_form(c.error), c.log);
    EXPECT_EQ(fmt::format("{}", c.error), c.log);
  }
  // The detail is still kept on the error for code that reads the field directly.
  EXPECT_EQ(cases[0].error.detail, "host said: secret-detail");
}

TEST(LogFormTest, QuotedAndDurationForms) {
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  // The unit is the largest of ns, µs, ms and s that the magnitude reaches, with trailing zeros
  // dropped: 1500ns gives 1.5µs, 250ms stays as it is and 3600s is not turned into hours. The
  // minimum value has no positive counterpart in its type, so it checks that the sign is handled
  // without a plain negation.
  const std::pair<std::chrono::nanoseconds, std::string_view> durations[] = {
      {0ns, "0ns"},           {999ns, "999ns"},  {1500ns, "1.5µs"},     {250ms, "250ms"},
      {1500ms, "1.5s"},       {3600s, "3600s"},  {90500ms, "90.5s"},    {-2s, "-2s"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& [value, text] : durations) EXPECT_EQ(duration_form(value), text);
  // With no fields added, the mark for left-out content stands alone between the braces.
  EXPECT_EQ(LogForm("EngineHandle").non_exhaustive().finish(), "EngineHandle { .. }");
}

TEST(PlatformCacheHooksTest, DefaultHooksDoNothingAndAreCallable) {
  // Uses the base class directly, so an implementation may override just the hooks it needs.
  // Nothing is asserted; the calls only have to compile and return.
  PlatformCacheHooks hooks;
  hooks.state(SessionState::Idle);
  hooks.peers({});
  hooks.networks({});
  hooks.store_local_address("a", "b");
  hooks.deliver_local_address("a", "b");
  hooks.new_epoch();
}

}  // namespace
}  // namespace orvane::virarov::platform
