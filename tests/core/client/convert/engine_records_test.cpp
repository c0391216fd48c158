/*
 * Checks the conversion of engine records into the API's records: tunnel settings, peers,
 * networks, selection receipts and diagnostics. Small tables cover the places where a value
 * changes, such as capped MTUs and status words turned into enumerators. Larger tests fill a whole
 * engine record, build the expected API record by hand and compare the two. Many conversions take
 * their input by move, so a fresh engine record is built for each call.
 */
#include "core/client/convert/engine_records.h"

#include <gtest/gtest.h>

namespace orvane::convert {
namespace {

namespace p = virarov::model::platform;
using virarov::model::selection_store::SelectionReceipt;
using virarov::model::selection_store::SelectionSaveError;

// The engine's MTU is unsigned and the API's is signed, so values above 2147483647 are capped
// instead of wrapping to a negative number.
TEST(TunnelConfigConversion, CapsTheMtuAndWritesDnsAsText) {
  // The rows sit on both sides of the limit: 2147483647 passes unchanged, while 2147483648, one
  // more, comes out as 2147483647. Zero stays zero and is not replaced by a default.
  const struct {
    std::uint32_t engine;
    std::int32_t api;
  } rows[] = {{1280, 1280},
              {2147483647u, 2147483647},
              {2147483648u, 2147483647},
              {4294967295u, 2147483647},
              {0, 0}};
  for (const auto& row : rows) {
    p::TunnelConfig engine;
    engine.mtu = row.engine;
    EXPECT_EQ(to_api(engine).mtu, row.api) << row.engine;
  }

  p::TunnelConfig engine;
  engine.address = "100.64.0.7/16";
  // Addresses are written in their short form, not as they were typed: the five zero groups of the
  // second one collapse, giving 2001:db8::53.
  engine.dns = {*stun::IpAddress::parse("100.64.0.1"),
                *stun::IpAddress::parse("2001:db8:0:0:0:0:0:53")};
  // The names are deliberately out of alphabetical order, so a conversion that sorted them would
  // fail.
  engine.search_domains = {"b.example", "a.example"};
  engine.routes = {"10.0.0.0/8"};
  engine.match_domains = {"corp"};
  const types::TunnelConfig out = to_api(engine);
  EXPECT_EQ(out.address, "100.64.0.7/16");
  EXPECT_EQ(out.dns, (std::vector<std::string>{"100.64.0.1", "2001:db8::53"}));
  EXPECT_EQ(out.search_domains, engine.search_domains);
  EXPECT_EQ(out.routes, engine.routes);
  EXPECT_EQ(out.match_domains, engine.match_domains);
}

// The match is exact in case and spacing; a word that is not recognised becomes Idle instead of
// raising an error.
TEST(PeerInfoConversion, OnlyExactStatusWordsAreKept) {
  using S = types::PeerConnectionStatus;
  // "connected" in lower case and "Connected " with a trailing space both fall back to Idle, so a
  // change in the engine's spelling would show peers as idle without any failure.
  const struct {
    const char* text;
    S status;
  } rows[] = {{"Connected", S::Connected},
              {"Connecting", S::Connecting},
              {"connected", S::Idle},
              {"CONNECTING", S::Idle},
              {"", S::Idle},
              {"Idle", S::Idle},
              {"Connected ", S::Idle}};
  for (const auto& row : rows) {
    p::PeerInfo engine;
    engine.connection_status = row.text;
    EXPECT_EQ(to_api(std::move(engine)).connection_status, row.status) << '"' << row.text << '"';
  }
}

// Numbers run from 1 to 5 and the two candidate kinds differ, so fields that were swapped in the
// conversion would break the comparison.
TEST(PeerInfoConversion, TakesEveryOtherFieldOver) {
  p::PeerInfo engine;
  engine.public_key = "k";
  engine.ip = "100.64.0.9";
  engine.fqdn = "peer.corp";
  engine.connection_status = "Connected";
  engine.management_presence = p::PeerManagementPresence::Offline;
  engine.routed_networks = {"10.0.0.0/8", "10.1.0.0/16"};
  engine.conn_status_update_ms = 1;
  engine.last_handshake_at_ms = 2;
  engine.active_transport = p::ActiveTransport::CustomRelay;
  engine.ice_local_candidate = p::IceCandidateKind::Relayed;
  engine.ice_remote_candidate = p::IceCandidateKind::Host;
  engine.local_endpoint = "192.0.2.1:51820";
  engine.remote_endpoint = "198.51.100.2:3478";
  engine.last_rtt_ms = 3;
  engine.tx_bytes = 4;
  engine.rx_bytes = 5;

  // The expected record is written out by hand with the API's own enumerators, and the
  // whole-record comparison also covers fields that the individual checks below leave out.
  types::PeerInfo want;
  want.public_key = "k";
  want.ip = "100.64.0.9";
  want.fqdn = "peer.corp";
  want.connection_status = types::PeerConnectionStatus::Connected;
  want.management_presence = types::PeerManagementPresenceStatus::Offline;
  want.routed_networks = {"10.0.0.0/8", "10.1.0.0/16"};
  want.conn_status_update_ms = 1;
  want.last_handshake_at_ms = 2;
  want.active_transport = types::ActiveTransport::CustomRelay;
  want.ice_local_candidate = types::IceCandidateKind::Relayed;
  want.ice_remote_candidate = types::IceCandidateKind::Host;
  want.local_endpoint = "192.0.2.1:51820";
  want.remote_endpoint = "198.51.100.2:3478";
  want.last_rtt_ms = 3;
  want.tx_bytes = 4;
  want.rx_bytes = 5;
  EXPECT_EQ(to_api(std::move(engine)), want);

  // Absent stays absent; the first value of each enumeration maps to the host's first.
  p::PeerInfo bare;
  // Ice and Host are set here because an enumerator that comes first is the easiest to confuse
  // with an absent value.
  bare.active_transport = p::ActiveTransport::Ice;
  bare.ice_local_candidate = p::IceCandidateKind::Host;
  const types::PeerInfo out = to_api(std::move(bare));
  // A peer whose presence was never set reports Unknown, whereas the optional fields checked below
  // stay absent.
  EXPECT_EQ(out.management_presence, types::PeerManagementPresenceStatus::Unknown);
  EXPECT_EQ(out.active_transport, types::ActiveTransport::Ice);
  EXPECT_EQ(out.ice_local_candidate, types::IceCandidateKind::Host);
  EXPECT_FALSE(out.ice_remote_candidate || out.ip || out.fqdn || out.last_handshake_at_ms ||
               out.local_endpoint || out.tx_bytes);
}

// Unlike peers, networks turn an unrecognised word into Unknown, and Idle is a word of its own.
TEST(NetworkInfoConversion, StatusWordsAndDomainsInOrder) {
  using S = types::NetworkStatus;
  // "Disconnected" has no counterpart here and gives Unknown, as do the lower-case "idle" and an
  // empty string.
  const struct {
    const char* text;
    S status;
  } rows[] = {{"Idle", S::Idle},           {"Connecting", S::Connecting},
              {"Connected", S::Connected}, {"Disconnected", S::Unknown},
              {"idle", S::Unknown},        {"", S::Unknown}};
  for (const auto& row : rows) {
    p::NetworkInfo engine;
    engine.status = row.text;
    EXPECT_EQ(to_api(std::move(engine)).status, row.status) << '"' << row.text << '"';
  }

  // The domains and the addresses inside them are in descending order, and the second domain has
  // none, so neither sorting nor dropping empty entries would pass.
  p::NetworkInfo engine{"net-a",  "10.0.0.0/8",
                        "peer-1", "Connected",
                        true,     {{"b.corp", {"10.0.0.2", "10.0.0.1"}}, {"a.corp", {}}}};
  const types::NetworkInfo want{"net-a",  "10.0.0.0/8",
                                "peer-1", S::Connected,
                                true,     {{"b.corp", {"10.0.0.2", "10.0.0.1"}}, {"a.corp", {}}}};
  EXPECT_EQ(to_api(std::move(engine)), want);
}

// A receipt without a save error becomes Persisted, and one with an error becomes NotPersisted
// with the matching reason.
TEST(SelectionReceiptConversion, PersistenceAndUnrecognisedCount) {
  using F = types::SelectionPersistFailure;
  using P = types::SelectionPersistence;
  const struct {
    SelectionReceipt engine;
    P persistence;
  } rows[] = {
      {{std::nullopt, 3}, P{P::Persisted{}}},
      {{SelectionSaveError::Locked, 0}, P{P::NotPersisted{F::Locked}}},
      {{SelectionSaveError::Io, 1}, P{P::NotPersisted{F::Io}}},
      {{SelectionSaveError::TooLarge, 0}, P{P::NotPersisted{F::TooLarge}}},
      {{SelectionSaveError::NotConfigured, 7}, P{P::NotPersisted{F::NotConfigured}}},
  };
  for (const auto& row : rows) {
    const types::SelectionReceipt out = to_api(row.engine);
    EXPECT_EQ(out.persistence, row.persistence);
    // The count is passed on whether or not the save worked: the NotConfigured row still reports
    // its 7 unrecognised ids.
    EXPECT_EQ(out.unrecognized_ids, row.engine.unrecognized_ids);
  }
}

// Optional sections are filled here so that nested records are converted too, with different
// numbers in neighbouring fields to expose a swap.
TEST(DiagnosticsConversion, TakesEveryFieldOverAndCapsTheMtu) {
  p::Diagnostics engine;
  engine.build.core_version = "1.2.3";
  engine.control_plane = {p::MgmtState::BackingOff, 10, 2, p::SignalState::Dead, 11, 12};
  // Diagnostics hold their own MTU, and it follows the same cap as the tunnel settings: 4294967295
  // becomes 2147483647.
  engine.connection = {p::SessionState::NeedsLogin, 13, "100.64.0.7", 4294967295u, "utun9"};
  engine.host_dns = p::HostDnsDiag{{"192.0.2.53:53"}, std::nullopt, true};
  // A present false has to arrive as present and false; treating it as unset would lose the
  // engine's answer.
  engine.lazy_connection_enabled = false;
  engine.ns_groups = std::vector<p::NsGroupDiag>{
      {"corp", {"10.0.0.53:53", "[fd00::53]:53"}, true, false, 4}, {"b", {}, false, true, 0}};
  engine.tenant_block = p::TenantBlockState{p::TenantBlockReason::NoActivePlan, 99};

  types::Diagnostics want;
  want.build.core_version = "1.2.3";
  want.control_plane = {types::MgmtState::BackingOff, 10, 2, types::SignalState::Dead, 11, 12};
  want.connection = {types::SessionState::NeedsLogin, 13, "100.64.0.7", 2147483647, "utun9"};
  want.host_dns = types::HostDnsDiag{{"192.0.2.53:53"}, std::nullopt, true};
  want.lazy_connection_enabled = false;
  want.ns_groups = std::vector<types::NsGroupDiag>{
      {"corp", {"10.0.0.53:53", "[fd00::53]:53"}, true, false, 4}, {"b", {}, false, true, 0}};
  want.tenant_block = types::TenantBlockDiag{types::TenantBlockReason::NoActivePlan, 99};
  EXPECT_EQ(to_api(std::move(engine)), want);

  // An empty snapshot stays empty: absent is not turned into a default value.
  p::Diagnostics empty;
  const types::Diagnostics out = to_api(std::move(empty));
  EXPECT_EQ(out, types::Diagnostics{});
}

// The API's enumerators are numbered from 1 in the engine's order, so the entry at array position
// 0 must convert to 1. Inserting or reordering a value on either side fails here.
TEST(DiagnosticsConversion, EnumerationsKeepTheirPositions) {
  const p::MgmtState mgmt[] = {p::MgmtState::Connected, p::MgmtState::BackingOff,
                               p::MgmtState::Disconnected, p::MgmtState::Unknown};
  const p::SignalState signal[] = {p::SignalState::Connected, p::SignalState::Connecting,
                                   p::SignalState::Dead, p::SignalState::Unknown};
  for (int i = 0; i < 4; ++i) {
    p::Diagnostics engine;
    engine.control_plane.mgmt_state = mgmt[i];
    engine.control_plane.signal_state = signal[i];
    const auto out = to_api(std::move(engine));
    EXPECT_EQ(static_cast<int>(*out.control_plane.mgmt_state), i + 1);
    EXPECT_EQ(static_cast<int>(*out.control_plane.signal_state), i + 1);
  }
  const p::SessionState states[] = {p::SessionState::Idle, p::SessionState::Connecting,
                                    p::SessionState::Connected, p::SessionState::Disconnecting,
                                    p::SessionState::NeedsLogin};
  for (int i = 0; i < 5; ++i) {
    p::Diagnostics engine;
    engine.connection.state = states[i];
    // Session states follow the same numbering, from Idle as 1 to NeedsLogin as 5.
    EXPECT_EQ(static_cast<int>(*to_api(std::move(engine)).connection.state), i + 1);
  }
  // A block with no next attempt time keeps that time absent instead of turning it into zero.
  EXPECT_EQ(to_api(p::TenantBlockState{p::TenantBlockReason::Suspended, std::nullopt}),
            (types::TenantBlockDiag{types::TenantBlockReason::Suspended, std::nullopt}));
}

}  // namespace
}  // namespace orvane::convert
