/*
 * Checks the text that records produce for logs and debugging, where private values give way to a
 * redaction mark, a presence flag or a count. The first test compares whole strings, the second
 * pins the quoting that printed text goes through, and the third plants one known string in many
 * records and searches the results for it. A separate group at the end checks the small
 * diagnostics snapshot that is built without a session. The tests share no state, so a change to
 * one record's format touches just its own row.
 */
#include "core/base/record_text.h"

#include <gtest/gtest.h>

#include "core/base/client_config.h"
#include "core/base/diagnostics.h"
#include "core/base/text_form.h"
#include "core/base/totp_setup.h"

namespace orvane {
namespace {

using namespace types;

// Each row pairs a rendered record with its full expected text, so a renamed, reordered or added
// field in the output fails here and the expected string has to change with it.
TEST(RecordText, RendersTheRedactedFormsExactly) {
  PeerInfo bare;
  bare.public_key = "key";
  NetworkInfo empty_peer;
  // Assigning an empty string still sets the field, so the expected text says peer_configured:
  // true. DomainInfo differs: its empty domain is reported as not configured.
  empty_peer.peer = "";
  Diagnostics minimal;
  minimal.build.core_version = "0.1.0";
  // A present but empty list must print as Some([]), which keeps it apart from the absent host_dns
  // that prints as None.
  minimal.ns_groups = std::vector<NsGroupDiag>{};
  // The address is reduced to ip_present: true, while the uptime and MTU keep their numbers inside
  // Some(...). The missing interface name prints as None.
  ConnectionDiag connected{SessionState::Connected, 5000, "100.64.0.2", 1280, std::nullopt};
  // Interface names are printed rather than redacted, so this one holds a quote and a newline to
  // show that they come out escaped on one line. The MTU of -1 is printed as it stands, with no
  // range check.
  ConnectionDiag negative_mtu{std::nullopt, std::nullopt, std::nullopt, -1, "utun\"7\n"};

  // List sizes differ within a record where that helps: the first TunnelConfig has 2, 0, 5 and 1
  // entries, so two swapped counts would change the text. SystemInfo fills just its first and last
  // fields, which ties the flags to the right ends of the record.
  const std::vector<std::pair<std::string, std::string>> cases{
      {debug_text(tenant_list::TenantInfo{"acct-1", "acme", true}),
       R"(TenantInfo { account_id: "[redacted]", name: "[redacted]", enrolled: true })"},
      {debug_text(tenant_list::SsoIdentity{""}), R"(SsoIdentity { email: "[redacted]" })"},
      {debug_text(tenant_list::TenantChoices{7, {{}, {}, {}}}),
       "TenantChoices { selection_id: 7, tenants: 3 }"},
      {debug_text(
           TunnelConfig{"100.64.0.2/16", 1280, {"a", "b"}, {}, {"1", "2", "3", "4", "5"}, {"x"}}),
       "TunnelConfig { address_configured: true, mtu: 1280, dns_count: 2, search_domain_count: 0, "
       "route_count: 5, match_domain_count: 1 }"},
      {debug_text(TunnelConfig{}),
       "TunnelConfig { address_configured: false, mtu: 0, dns_count: 0, search_domain_count: 0, "
       "route_count: 0, match_domain_count: 0 }"},
      {debug_text(connected),
       "ConnectionDiag { state: Some(Connected), uptime_ms: Some(5000), ip_present: true, mtu: "
       "Some(1280), iface: None }"},
      {debug_text(negative_mtu),
       R"(ConnectionDiag { state: None, uptime_ms: None, ip_present: false, mtu: Some(-1), iface: Some("utun\"7\n") })"},
      {debug_text(HostDnsDiag{{"1.1.1.1", "8.8.8.8"}, std::nullopt, false}),
       "HostDnsDiag { resolvers_count: 2, last_resolve_epoch_ms_present: false, "
       "produced_no_addresses: false }"},
      {debug_text(NsGroupDiag{".", {"a:53", "b:53"}, false, false, 0}),
       R"(NsGroupDiag { domain: "[redacted]", upstreams_count: 2, search_domain: false, disabled: false, failures: 0 })"},
      {debug_text(empty_peer),
       "NetworkInfo { name_configured: false, network_configured: false, peer_configured: true, "
       "status: Unknown, selected: false, domains_count: 0 }"},
      {debug_text(bare),
       "PeerInfo { public_key_configured: true, ip_configured: false, fqdn_configured: false, "
       "connection_status: Idle, management_presence: Unknown, routed_networks_count: 0, "
       "conn_status_update_ms_present: false, last_handshake_at_ms_present: false, "
       "active_transport: None, ice_local_candidate: None, ice_remote_candidate: None, "
       "local_endpoint_present: false, remote_endpoint_present: false, last_rtt_ms_present: false, "
       "tx_bytes_present: false, rx_bytes_present: false }"},
      {debug_text(TenantBlockDiag{TenantBlockReason::Suspended, 1}),
       "TenantBlockDiag { reason: Suspended, next_attempt_epoch_ms_present: true }"},
      {debug_text(minimal),
       R"(Diagnostics { build: BuildInfo { core_version: "0.1.0" }, control_plane: ControlPlaneDiag { mgmt_state: None, mgmt_last_sync_epoch_ms_present: false, mgmt_reconnects: None, signal_state: None, stream_age_ms: None, netmap_rev: None }, connection: ConnectionDiag { state: None, uptime_ms: None, ip_present: false, mtu: None, iface: None }, host_dns: None, lazy_connection_enabled: None, ns_groups: Some([]), tenant_block: None })"},
      {debug_text(DomainInfo{"", {"1.2.3.4"}}),
       "DomainInfo { domain_configured: false, resolved_ips_count: 1 }"},
      {debug_text(SystemInfo{"h", "", "", "", "", "", "", "", "", "", "", "m"}),
       "SystemInfo { hostname_configured: true, os_type_configured: false, kernel_configured: "
       "false, core_configured: false, platform_configured: false, os_configured: false, "
       "ui_version_configured: false, os_version_configured: false, kernel_version_configured: "
       "false, system_serial_number_configured: false, system_product_name_configured: false, "
       "system_manufacturer_configured: true }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Printable text passes through, while quotes, backslashes and control characters are escaped. A
// single quote stays bare because the output is delimited by double quotes.
TEST(RecordText, EscapesLikeADebugString) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain 'q'", R"("plain 'q'")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},  // a combining acute accent
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // a zero-width space does not print
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(debug_quoted(text), want);
}

// The same string goes into the sensitive fields of each record, and a plain substring search then
// shows whether one of them leaked. A new sensitive field should be planted here too, or the
// search can't notice it.
TEST(RecordText, PlantedSecretsNeverShow) {
  const std::string planted = "s3cr3t-planted";
  // The relying party name is given as rp.example instead of the planted string, so this test
  // makes no demand on whether that name is shown.
  std::vector<std::string> texts{
      debug_text(tenant_list::TenantInfo{planted, planted, false}),
      debug_text(tenant_list::SsoIdentity{planted}),
      debug_text(NsGroupDiag{planted, {planted}, true, true, 1}),
      debug_text(TunnelConfig{planted, 1, {planted}, {planted}, {planted}, {planted}}),
      debug_text(PeerInfo{planted,
                          planted,
                          planted,
                          PeerConnectionStatus::Connected,
                          PeerManagementPresenceStatus::Online,
                          {planted},
                          1,
                          2,
                          ActiveTransport::Ice,
                          IceCandidateKind::Host,
                          IceCandidateKind::Relayed,
                          planted,
                          planted,
                          3,
                          4,
                          5}),
      debug_text(NetworkInfo{
          planted, planted, planted, NetworkStatus::Idle, true, {{planted, {planted}}}}),
      debug_text(SystemInfo{planted, planted, planted, planted, planted, planted, planted, planted,
                            planted, planted, planted, planted}),
      debug_text(step_up::SecondFactorConfirmation{
          step_up::SecondFactorConfirmation::SecurityKey{planted, planted, planted, {planted}}}),
      debug_text(
          step_up::SecondFactorConfirmation{step_up::SecondFactorConfirmation::Totp{planted}}),
      debug_text(step_up::SecurityKeyChallengeOutcome{
          step_up::SecurityKeyChallengeOutcome::Challenged{planted, "rp.example"}}),
      debug_text(step_up::SecondFactorEnrolmentOutcome{
          step_up::SecondFactorEnrolmentOutcome::SecurityKey{planted, planted, "rp.example"}}),
      debug_text(
          step_up::VerificationEmailOutcome{step_up::VerificationEmailOutcome::Sent{planted}}),
      step_up::TotpSetup("otpauth://" + planted, planted).debug_text(),
  };
  // The private key and the pre-shared key are not assigned here, yet the expected text below
  // shows both as <redacted>, so that mark does not reveal whether a key was set.
  ClientConfig config;
  config.management_url = planted;
  config.udp_bind = planted;
  config.state_base_path = planted;
  config.dns_servers = {planted};
  texts.push_back(config.debug_text());
  for (const auto& text : texts) EXPECT_EQ(text.find(planted), std::string::npos) << text;
  // The search above would also pass on an empty string, so the full text is pinned as well. The
  // state path shrinks to <configured> and the single DNS server to a count of 1.
  EXPECT_EQ(config.debug_text(),
            "ClientConfig { management_url: <redacted>, private_key: <redacted>, udp_bind: "
            "<redacted>, pre_shared_key: <redacted>, local_lazy_connection_enabled: false, "
            "state_base_path: <configured>, dns_server_count: 1 }");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Without a block the snapshot holds the build and default-valued sections; with one, the block is
// carried through whole.
TEST(Diagnostics, MinimalSnapshotCarriesTheBuildAndABlockOnly) {
  const auto idle = minimal_diagnostics(std::nullopt);
  // This literal is the version the core reports about itself, so a version change has to be made
  // here as well.
  EXPECT_EQ(idle.build.core_version, "0.1.0");
  EXPECT_EQ(idle.control_plane, types::ControlPlaneDiag{});
  EXPECT_EQ(idle.connection, types::ConnectionDiag{});
  // The optionals are tested for presence, not value: a lazy_connection_enabled that was present
  // and false would still fail this check.
  EXPECT_FALSE(idle.host_dns || idle.lazy_connection_enabled || idle.ns_groups ||
               idle.tenant_block);
  const types::TenantBlockDiag block{types::TenantBlockReason::Suspended, 1765660000000};
  EXPECT_EQ(minimal_diagnostics(block).tenant_block, block);
}

}  // namespace
}  // namespace orvane
