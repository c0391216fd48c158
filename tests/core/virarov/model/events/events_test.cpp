/*
 * Pins down the text that engine events and commands leave in logs, and the value semantics of the
 * records they carry. Helpers build payloads full of recognisable strings; each table pairs such a
 * value with its exact log form, and a second check searches that form for the strings. The
 * remaining tests cover deep copies, the index of certain variant cases, equality that reaches
 * into secrets and paths, and the conversion between a route selector and its persisted form. The
 * tests share only constants and builder functions, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/virarov/model/events/control_plane.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/peer_records.h"

namespace orvane::virarov::model {
namespace {

using namespace std::chrono_literals;
using namespace event;
namespace ec = event::engine_command;
namespace ee = event::engine_event;

// The search for leaked text is case-sensitive, and this key starts with a capital P, so the plain
// "planted" entry in kPlanted would not find it. That is why the key is listed there in full.
constexpr std::string_view kPeer = "PlantedPeerKeyBase64AAAAAAAAAAAAAAAAAAAAAAA=";
constexpr std::string_view kUfrag = "plantedUfrag";
constexpr std::string_view kPwd = "plantedPassword";

// The parse result is dereferenced unchecked, here and in ip(), so pass only literals that parse;
// otherwise the test has undefined behaviour instead of a clean failure.
stun::SocketAddress sa(std::string_view text) { return *stun::SocketAddress::parse(text); }
stun::IpAddress ip(std::string_view text) { return *stun::IpAddress::parse(text); }

// Sets the credentials, the port and the relay address and leaves version and the Rosenpass fields
// unset. The expected form therefore contains both true and false presence flags. Two calls give
// equal but separately built values, which the equality test relies on.
event::OfferAnswer offer() {
  event::OfferAnswer o;
  o.ice = {std::string(kUfrag), secret::String(kPwd)};
  o.wg_listen_port = 51820;
  o.relay_srv_address = "rels://relay.planted.example";
  return o;
}

// These are substrings, not whole values: "198.18" matches an address in the samples with that
// prefix, with or without a port, and "planted" also matches the relay host. A new sample value
// that must stay out of the logs needs to contain one of them, or be added here.
const std::vector<std::string_view> kPlanted = {kPeer,   kUfrag,       kPwd,       "planted",
                                                "198.18", "100.64",    "corp.example"};

// Uses EXPECT, so one form can report several leaked strings in a single run, each time with the
// whole form printed.
void expect_clean(const std::string& form) {
  for (auto secret : kPlanted) EXPECT_EQ(form.find(secret), std::string::npos) << form;
}

TEST(EngineEventLogFormTest, EventsShowShapeNeverPeersOrCredentials) {
  const std::string peer(kPeer);
  // Where a payload is summarised, the form gives a size or a flag: the map payload {1, 2, 3}
  // becomes payload_len: 3, two DNS servers become servers: 2, and a failure text becomes
  // error_present: true. Identifiers such as job 9 or serial 7 are shown as they are. ApplyMap and
  // TunnelConfigured collapse to one redacted marker, so not even the revision of the latter
  // appears.
  const std::pair<EngineEvent, std::string_view> cases[] = {
      {ee::Signal{signalling::Offer{peer, offer()}},
       "Signal(Offer { peer: \"[redacted]\", offer: OfferAnswer { ice: IceCredentials { ufrag: "
       "\"[redacted]\", pwd: \"[redacted]\" }, wg_listen_port_configured: true, "
       "version_present: false, relay_srv_address_present: true, rosenpass_pub_key_present: "
       "false, rosenpass_addr_present: false } })"},
      {ee::Signal{signalling::Candidate{peer, "candidate 198.18.0.1 planted"}},
       "Signal(Candidate { peer: \"[redacted]\", candidate: \"[redacted]\" })"},
      {ee::Mgmt{mgmt::NetworkMap{7, {1, 2, 3}}}, "Mgmt(NetworkMap { serial: 7, payload_len: 3 })"},
      {ee::Mgmt{mgmt::TenantBlocked{platform::TenantBlockReason::NoActivePlan, 60s}},
       "Mgmt(TenantBlocked { reason: NoActivePlan, retry_after: Some(60s) })"},
      {ee::Platform{platform_inbound::UpdatedHostDns{{ip("198.18.0.53"), ip("fd00::53")}}},
       "Platform(UpdatedHostDns { servers: 2 })"},
      {ee::Timer{timer::PeerGuard{peer}}, "Timer(PeerGuard { peer: \"[redacted]\" })"},
      {ee::Worker{worker::Done{WorkerJobId{9}, "planted failure"}},
       "Worker(Done { job: WorkerJobId(9), error_present: true })"},
      {ee::Worker{worker::PeerEvent{peer, event::driver_event::RemoteCandidate{"planted"}}},
       "Worker(PeerEvent { peer: \"[redacted]\", event: RemoteCandidate { candidate: "
       "\"[redacted]\" } })"},
      {ee::Worker{worker::PeerEvent{peer, event::driver_event::LocalRelayMoved{"rels://planted"}}},
       "Worker(PeerEvent { peer: \"[redacted]\", event: LocalRelayMoved { address: "
       "\"[redacted]\" } })"},
      {ee::ApplyMap{}, "ApplyMap(\"[redacted]\")"},
      {ee::PeerActivity{peer}, "PeerActivity { peer: \"[redacted]\" }"},
      {ee::ResolvedDomain{{{ip("198.18.0.9")}, "db.corp.example", peer, 4, 5353}},
       "ResolvedDomain(ResolvedDomainSignal { pending_key: 5353, ips: 1 })"},
      {ee::SelectRoutes{3, selection_op::Select{{"planted-a", "planted-b"}, true}},
       "SelectRoutes { request_id: 3, op: Select { ids: 2, append: true } }"},
      {ee::NsGroupHealth{2, {{}, {}}}, "NsGroupHealth { generation: 2, groups: 2 }"},
      {ee::TunnelConfigured{{"100.64.0.5/10", 1280, {}, {}, {}, {}}, 1},
       "TunnelConfigured(\"[redacted]\")"},
      {ee::Shutdown{}, "Shutdown"},
      {ee::TunnelConfigureFailed{
           2, error::Platform{platform::PlatformError::configure_tunnel("planted detail")}},
       "TunnelConfigureFailed { revision: 2, error: platform }"},
  };
  for (const auto& [event, form] : cases) {
    EXPECT_EQ(log_form(event), form);
    // The fmt formatter must give the same text as log_form, so that a call site cannot get a more
    // revealing form by choosing the other route.
    EXPECT_EQ(fmt::format("{}", event), form);
    // Looks redundant after the exact comparison but guards the table itself: if an expected text
    // were updated to a form that leaks, the comparison would pass and this check would still
    // fail.
    expect_clean(log_form(event));
  }
}

TEST(EngineCommandLogFormTest, CommandsShowCountsFlagsAndRedactions) {
  const std::string peer(kPeer);
  // A receipt that carries a save error is still a successful answer to the request. Case 5 below
  // therefore expects error_present: false together with persisted: Some(false) and Some(3)
  // unrecognised ids, while case 4, which holds an error string, has None for both.
  const selection_store::SelectionReceipt receipt{selection_store::SelectionSaveError::Locked, 3};
  const event::TurnLocal turn{sa("198.18.0.7:49152"), TurnUrlId{2}, 5};
  // Positional initialisation, so the order matters: the two nullopt values are the Rosenpass key
  // and address and print as false, 11 prints as ice_session, and turn ends up as the nested
  // local_turn with url_id 2 and generation 5.
  event::IceReadyInfo ready{event::ConnPriority::IceTurn,
                            sa("198.18.0.8:51820"),
                            true,
                            std::nullopt,
                            std::nullopt,
                            11,
                            turn};
  // Counts are totals over the nested lists: peer p1 with three prefixes and p2 with two give
  // peers: 2, prefixes: 5. A default-built SetVdnsResponder has no activation and must read
  // active: false with zero records, whereas one with an activation reads true and counts its
  // records.
  const std::pair<EngineCommand, std::string_view> cases[] = {
      {ec::SetVdnsResponder{}, "SetVdnsResponder { active: false, records: 0 }"},
      {ec::SetVdnsResponder{VdnsActivation{
           {{"db.corp.example", ip("100.64.0.9")}}, {"corp.example"}, ip("100.64.0.53")}},
       "SetVdnsResponder { active: true, records: 1 }"},
      {ec::SelectionApplied{4, tl::unexpected(std::string("planted failure"))},
       "SelectionApplied { request_id: 4, error_present: true, persisted: None, "
       "unrecognized_ids: None }"},
      {ec::SelectionApplied{5, receipt},
       "SelectionApplied { request_id: 5, error_present: false, persisted: Some(false), "
       "unrecognized_ids: Some(3) }"},
      {ec::SetPeerRoutes{{{"p1", {"a", "b", "c"}}, {"p2", {"d", "e"}}}},
       "SetPeerRoutes { peers: 2, prefixes: 5 }"},
      {ec::PeerOpened{peer, {std::string(kUfrag), secret::String(kPwd)}, {"100.64.0.7/32"}, 12},
       "PeerOpened { peer: \"[redacted]\", ice: IceCredentials { ufrag: \"[redacted]\", pwd: "
       "\"[redacted]\" }, allowed_ips: 1, wg_index: 12 }"},
      {ec::Peer{peer,
                event::driver_command::SetWgEndpoint{event::path_kind::Turn{TurnUrlId{2}, 5},
                                                     sa("198.18.0.8:51820"), secret::Array<32>{}}},
       "Peer { peer: \"[redacted]\", command: SetWgEndpoint { path: Turn { url_id: "
       "TurnUrlId(2), generation: 5 }, endpoint: \"[redacted]\", psk_present: true } }"},
      {ec::PeerDriverEvent{peer, event::driver_event::IceReady{ready}},
       "PeerDriverEvent { peer: \"[redacted]\", event: IceReady(IceReadyInfo { priority: "
       "IceTurn, endpoint: \"[redacted]\", relayed: true, rosenpass_pub_key_present: false, "
       "rosenpass_addr_present: false, ice_session: 11, local_turn: Some(TurnLocal { url_id: "
       "TurnUrlId(2), generation: 5, relayed: \"[redacted]\" }) }) }"},
      {ec::Peer{peer, event::driver_command::OpenRelay{"rels://planted"}},
       "Peer { peer: \"[redacted]\", command: OpenRelay { server_address: \"[redacted]\" } }"},
      {ec::ArmTimer{timer::LazySweep{}, 30s}, "ArmTimer { tick: LazySweep, after: 30s }"},
      {ec::SessionHint{event::exit_kind::NeedsLogin{"planted"}}, "SessionHint(NeedsLogin { .. })"},
      {ec::ConfigureTunnel{3, {"100.64.0.5/10", 1280, {}, {}, {}, {}}},
       "ConfigureTunnel(\"[redacted]\")"},
      {ec::SetNsGroups{NsGroupsActivation{{{"corp.example", {sa("100.64.0.53:53")}, false}},
                                          6,
                                          ip("100.64.0.53"),
                                          ip("100.64.0.5")}},
       "SetNsGroups { active: true, groups: 1 }"},
      {ec::SetDnsInterceptor{DnsInterceptorActivation{
           {{"*.corp.example", ip("100.64.0.7"), peer}}, 1, ip("100.64.0.2"), ip("100.64.0.5")}},
       "SetDnsInterceptor { active: true, bindings: 1 }"},
      {ec::ResolverCommitted{3, {1, 2}, {ip("10.5.0.1")}},
       "ResolverCommitted { keys: 2, routed: 1 }"},
      {ec::NotifyState{platform::SessionState::Disconnecting}, "NotifyState(Disconnecting)"},
      {ec::NotifyPeers{{platform::PeerInfo{}, platform::PeerInfo{}}}, "NotifyPeers { count: 2 }"},
      {ec::NetworkChanged{}, "NetworkChanged"},
  };
  for (const auto& [command, form] : cases) {
    EXPECT_EQ(log_form(command), form);
    expect_clean(log_form(command));
  }
}

TEST(EngineEventTest, CopiesAreDeepAndIndependent) {
  netmap::MapInput map;
  map.serial = 9;
  map.peers = {{"peer-a", {"100.64.0.7/32"}, "", "", platform::PeerManagementPresence::Online}};
  // Held by pointer so that the original can be destroyed before the copy is read for the last
  // time.
  auto original = std::make_unique<EngineEvent>(ee::ApplyMap{map});
  EngineEvent copy = *original;
  EXPECT_EQ(copy, *original);
  // Changes a vector three levels down, inside the map's first peer. A copy that shared any of
  // that storage would change too, and the inequality below would fail.
  original->get_if<ee::ApplyMap>()->map.peers[0].allowed_prefixes.clear();
  EXPECT_NE(copy, *original);
  // Once the original is gone, the copy must own everything it holds; the comparison with the
  // separate local map shows that its content is still complete.
  original.reset();
  EXPECT_EQ(copy.get_if<ee::ApplyMap>()->map, map);

  // Case order matters to the wire of the engine queue and to tests that match on index.
  EXPECT_EQ(EngineEvent(ee::Shutdown{}).index(), 13u);
  // The index is zero-based, so 21 means that 21 cases stand ahead of this one. Inserting or
  // removing a case before it shifts the number and fails here.
  EXPECT_EQ(EngineCommand(ec::NetworkChanged{}).index(), 21u);
  EXPECT_EQ(event::PeerDriverCommand(event::driver_command::CloseRelay{}).index(), 8u);
}

TEST(PeerRecordsTest, EqualityComparesSecretsAndPaths) {
  event::OfferAnswer a = offer();
  event::OfferAnswer b = offer();
  EXPECT_EQ(a, b);
  // Only the password differs now, so the inequality proves that the secret's content takes part
  // in the comparison.
  b.ice.pwd = secret::String("other");
  EXPECT_NE(a, b);
  // Same server id, different generation: the two must count as different paths.
  EXPECT_NE(event::PathKind(event::path_kind::Turn{TurnUrlId{1}, 1}),
            event::PathKind(event::path_kind::Turn{TurnUrlId{1}, 2}));
  // A default-built path is the Ice case, so code that never sets a path reads as Ice.
  EXPECT_EQ(event::PathKind{}, event::PathKind(event::path_kind::Ice{}));
  EXPECT_EQ(log_form(event::PathKind(event::path_kind::Relay{})), "Relay");
}

TEST(ControlPlaneOutcomeTest, SelectionRoundTripsThroughItsPersistedForm) {
  const auto selector = netmap::RouteSelector::from_parts({"a", "b"}, false);
  const auto persisted = event::persisted_selection(selector);
  EXPECT_EQ(persisted, (selection_store::PersistedSelection{{"a", "b"}, false}));
  EXPECT_EQ(event::selector_from(persisted), selector);
  // When everything is switched off the listed ids carry no information, so {"a"} is dropped and
  // the result equals a selector built with an empty set.
  EXPECT_EQ(event::selector_from({{"a"}, true}), netmap::RouteSelector::from_parts({}, true));

  // The soft error's text is reduced to a count in the form, while the trailing 2 is printed as it
  // stands.
  event::ControlPlaneOutcome outcome{{ec::NetworkChanged{}}, {"planted soft error"}, 2};
  EXPECT_EQ(log_form(outcome), "ControlPlaneOutcome { commands: 1, errors: 1, unrecognized_ids: 2 }");
}

}  // namespace
}  // namespace orvane::virarov::model
