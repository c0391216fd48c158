#include "core/virarov/control/control_plane.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>

namespace orvane::virarov::control {
namespace {

namespace cmd = model::event::engine_command;
namespace ev = model::event::driver_event;
using model::netmap::MapInput;

stun::IpAddress ip_of(const char* t) {
  return *stun::IpAddress::parse(t);
}

std::string kind(const model::event::EngineCommand& c) {
  static const char* kNames[] = {"NotifyState",
                                 "NotifyPeers",
                                 "NotifyNetworks",
                                 "ConfigureTunnel",
                                 "Peer",
                                 "PeerDriverEvent",
                                 "ArmTimer",
                                 "SessionHint",
                                 "PeerOpened",
                                 "PeerParked",
                                 "PeerActivated",
                                 "SignalGoIdle",
                                 "PeerClosed",
                                 "SetPeerRoutes",
                                 "SetVdnsResponder",
                                 "SetDnsInterceptor",
                                 "SetDnsForwarder",
                                 "SetDnsUpstreams",
                                 "SetNsGroups",
                                 "ResolverCommitted",
                                 "SelectionApplied",
                                 "NetworkChanged"};
  static const char* kPeer[] = {"SetWgEndpoint", "PauseRelayInbound", "ResumeRelay",
                                "SendOffer",     "SendAnswer",        "SendCandidate",
                                "CloseAgent",    "OpenRelay",         "CloseRelay"};
  std::string out = kNames[c.index()];
  if (const auto* p = c.get_if<cmd::Peer>()) out += std::string(":") + kPeer[p->command.index()];
  return out;
}

std::vector<std::string> kinds(const model::event::ControlPlaneOutcome& o) {
  std::vector<std::string> out;
  for (const auto& c : o.commands) out.push_back(kind(c));
  return out;
}

template <typename T>
const T* last(const model::event::ControlPlaneOutcome& o) {
  const T* found = nullptr;
  for (const auto& c : o.commands) {
    if (const auto* t = c.get_if<T>()) found = t;
  }
  return found;
}

model::netmap::RemotePeerInput peer_input(std::string key, std::string address) {
  return {std::move(key),
          {std::move(address)},
          "",
          "1.0",
          model::platform::PeerManagementPresence::Online};
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  std::unique_ptr<ControlPlane> make(std::optional<std::string_view> lazy = std::nullopt,
                                     bool exit_routing = false) {
    LocalIdentity id;
    id.public_key = "me";
    id.relay_endpoint = *stun::SocketAddress::parse("127.0.0.1:1");
    std::array<std::uint8_t, 32> psk;
    psk.fill(0xAB);
    id.static_psk = secret::Array<32>(std::span<const std::uint8_t, 32>(psk));
    auto cp = std::make_unique<ControlPlane>(std::move(id), lazy, std::nullopt);
    cp->set_clock([this] { return now_; });
    // Multiples of 300: no initial offer delay, so the goldens see the first offer at once.
    cp->set_random([this] { return 300 * ++draws_; });
    cp->seed_exit_node_routing_enabled(exit_routing);
    return cp;
  }

  static MapInput map(std::uint64_t serial) {
    MapInput m;
    m.serial = serial;
    m.local_peer =
        model::netmap::LocalPeerInput{"100.64.0.5/10", "", "me.corp.example", true, false};
    m.no_firewall_rules = true;
    m.peers = {peer_input("peerA", "100.64.0.7/32"), peer_input("peerB", "100.64.0.8/32")};
    return m;
  }

  static model::event::ControlPlaneOutcome up(ControlPlane& cp, const std::string& peer,
                                              std::uint64_t session = 1,
                                              const char* endpoint = "192.0.2.1:51820") {
    model::event::IceReadyInfo info;
    info.priority = model::event::ConnPriority::IceP2p;
    info.endpoint = *stun::SocketAddress::parse(endpoint);
    info.ice_session = session;
    return cp.handle_peer_event(peer, ev::IceReady{info});
  }

  std::uint64_t now_ = 1'000'000;
  std::uint64_t draws_ = 0;
};

TEST_F(ControlPlaneTest, GoldenCommandsForAFirstARepeatedAndAStaleMap) {
  auto cp = make();
  auto m = map(5);
  m.peers.pop_back();
  m.routes = {model::netmap::RouteInput{"r1", "10.1.0.0/16", "peerA", "net1"}};
  auto first = cp->apply_map(m);
  EXPECT_EQ(kinds(first), (std::vector<std::string>{
                              "SetVdnsResponder", "SetDnsInterceptor", "SetNsGroups",
                              "SetDnsForwarder", "ConfigureTunnel", "PeerOpened", "Peer:SendOffer",
                              "ArmTimer", "SetPeerRoutes", "NotifyPeers", "NotifyNetworks"}));
  EXPECT_TRUE(first.errors.empty());
  const auto* tunnel = last<cmd::ConfigureTunnel>(first);
  EXPECT_EQ(tunnel->revision, 1u);
  EXPECT_EQ(tunnel->config.routes,
            (std::vector<std::string>{"10.1.0.0/16", "100.64.0.0/10"}));  // sorted
  EXPECT_EQ(last<cmd::PeerOpened>(first)->wg_index, 1u);

  auto again = cp->apply_map(m);
  EXPECT_EQ(kinds(again),
            (std::vector<std::string>{"SetVdnsResponder", "SetDnsInterceptor", "SetDnsForwarder",
                                      "NotifyPeers", "NotifyNetworks"}));

  auto stale = map(4);
  stale.local_peer->address = "100.80.0.9/16";
  auto dropped = cp->apply_map(stale);
  EXPECT_TRUE(dropped.commands.empty());
  EXPECT_EQ(dropped.errors,
            std::vector<std::string>{"dropped stale network map serial (current 5)"});
  // The next tick must not revert the tunnel to the stale map's address.
  EXPECT_EQ(last<cmd::ConfigureTunnel>(cp->update_router_metrics({})), nullptr);
  EXPECT_EQ(cp->netmap().tunnel_config->address, "100.64.0.5/10");

  // A confirmation of another configuration changes nothing; the right one publishes.
  auto other = tunnel->config;
  other.mtu = 1400;
  EXPECT_TRUE(cp->tunnel_configured(1, other).commands.empty());
  EXPECT_TRUE(cp->tunnel_configured(0, tunnel->config).commands.empty());
  EXPECT_EQ(kinds(cp->tunnel_configured(1, tunnel->config)),
            (std::vector<std::string>{"NotifyPeers", "NotifyNetworks"}));
}

TEST_F(ControlPlaneTest, UpdatedPeerIsReplacedWithANewIndexAndForcedRoutes) {
  auto cp = make();
  cp->apply_map(map(1));
  auto m = map(2);
  m.peers[0].agent_release = "2.0";
  const auto out = cp->apply_map(m);
  const auto k = kinds(out);
  const auto closed = std::find(k.begin(), k.end(), "PeerClosed");
  const auto opened = std::find(k.begin(), k.end(), "PeerOpened");
  ASSERT_NE(closed, k.end());
  EXPECT_LT(closed, opened);
  EXPECT_EQ(last<cmd::PeerOpened>(out)->wg_index, 3u);
  EXPECT_NE(last<cmd::SetPeerRoutes>(out), nullptr);
  EXPECT_EQ(cp->handle_peer_event("ghost", ev::IceLost{}).errors,
            std::vector<std::string>{"peer event for unknown peer"});
  EXPECT_EQ(cp->handle_guard_tick("ghost").errors,
            std::vector<std::string>{"peer event for unknown peer"});
}

TEST_F(ControlPlaneTest, HighAvailabilityOwnerChangesOnlyForTenPointsOrLoss) {
  auto cp = make();
  auto m = map(1);
  m.routes = {model::netmap::RouteInput{"ra", "10.9.0.0/16", "peerA", "net", {}, 0, 100},
              model::netmap::RouteInput{"rb", "10.9.0.0/16", "peerB", "net", {}, 0, 100}};
  cp->apply_map(m);
  EXPECT_TRUE(cp->route_owners().empty());  // nobody connected yet
  up(*cp, "peerA");
  up(*cp, "peerB");
  ASSERT_EQ(cp->route_owners().size(), 1u);
  EXPECT_EQ(cp->route_owners().begin()->second.router_key, "peerA");
  auto rtt = [](std::uint64_t a, std::uint64_t b) {
    std::unordered_map<std::string, model::platform::PeerIceStats> s;
    s["peerA"].last_rtt_ms = a;
    s["peerB"].last_rtt_ms = b;
    s["stranger"].last_rtt_ms = 1;
    return s;
  };
  cp->update_router_metrics(rtt(20, 11));  // B scores 9 more: A stays
  EXPECT_EQ(cp->route_owners().begin()->second.router_key, "peerA");
  EXPECT_EQ(cp->route_score(cp->netmap().routes[0]), __int128{198'991'980});
  const auto out = cp->update_router_metrics(rtt(20, 10));  // 10 more: B takes over
  EXPECT_EQ(cp->route_owners().begin()->second.router_key, "peerB");
  const auto* routes = last<cmd::SetPeerRoutes>(out);
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(routes->peers.at("peerB"), std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_FALSE(routes->peers.contains("peerA"));
  cp->handle_peer_event("peerB", ev::IceLost{});  // loss: A at once
  EXPECT_EQ(cp->route_owners().begin()->second.router_key, "peerA");
}

// Each network row names its router by its DNS name when the map knows the router (online, or
// offline: the first entry of a key listed twice), else by its key.
TEST_F(ControlPlaneTest, NetworkRowsNameTheirRoutersWhereverTheMapListsThem) {
  auto cp = make();
  auto m = map(1);
  m.peers[0].fqdn = "a.corp.example";
  auto offline = peer_input("peerOff", "100.64.0.9/32");
  offline.fqdn = "off.corp.example";
  offline.management_presence = model::platform::PeerManagementPresence::Offline;
  auto again = offline;
  again.fqdn = "later.corp.example";
  auto nameless = peer_input("peerBare", "100.64.0.10/32");
  m.offline_peers = {offline, again, nameless};
  m.routes = {model::netmap::RouteInput{"r1", "10.1.0.0/16", "peerA", "online"},
              model::netmap::RouteInput{"r2", "10.2.0.0/16", "peerOff", "offline"},
              model::netmap::RouteInput{"r3", "10.3.0.0/16", "peerBare", "nameless"},
              model::netmap::RouteInput{"r4", "10.4.0.0/16", "peerGone", "unknown"}};
  const auto applied = cp->apply_map(m);
  const auto* nets = last<cmd::NotifyNetworks>(applied);
  ASSERT_NE(nets, nullptr);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& n : nets->networks) rows.emplace_back(n.name, n.peer.value_or("-"));
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"online", "a.corp.example"},
                                                                    {"offline", "off.corp.example"},
                                                                    {"nameless", "peerBare"},
                                                                    {"unknown", "peerGone"}}));
}

TEST_F(ControlPlaneTest, ExitOwnerMovesToTheRemainingDefaultGroup) {
  auto cp = make(std::nullopt, true);
  auto m = map(1);
  m.routes = {model::netmap::RouteInput{"ea", "0.0.0.0/0", "peerA", "exitA"},
              model::netmap::RouteInput{"eb", "0.0.0.0/0", "peerB", "exitB"}};
  cp->apply_map(m);
  up(*cp, "peerA");
  up(*cp, "peerB");
  EXPECT_EQ(cp->exit_owner(), "peerA");
  EXPECT_EQ(cp->exit_owner_refs(), 2u);
  auto down = cp->handle_peer_event("peerA", ev::IceLost{});
  EXPECT_EQ(cp->exit_owner(), "peerB");
  EXPECT_EQ(cp->exit_owner_refs(), 1u);
  EXPECT_EQ(cp->desired_peer_routes().at("peerB"), std::vector<std::string>{"0.0.0.0/0"});
  const auto* tunnel = last<cmd::ConfigureTunnel>(down);
  const auto config = tunnel ? tunnel->config : *cp->netmap().tunnel_config;
  EXPECT_NE(std::find(config.routes.begin(), config.routes.end(), "0.0.0.0/0"),
            config.routes.end());
  const auto confirmed = cp->tunnel_configured(cp->tunnel_revision(), config);
  const auto* nets = last<cmd::NotifyNetworks>(confirmed);
  ASSERT_NE(nets, nullptr);
  ASSERT_EQ(nets->networks.size(), 2u);
  EXPECT_EQ(nets->networks[1].name, "exitB");
  EXPECT_EQ(nets->networks[1].status, "Connected");
  EXPECT_EQ(nets->networks[0].status, "Unknown");  // exitA has no owner now
}

TEST_F(ControlPlaneTest, LazyPeersParkWakeAndSweepAtTheThreshold) {
  auto cp = make("1");
  ASSERT_TRUE(cp->lazy_connections_active());
  auto m = map(1);
  m.peers.pop_back();
  auto first = cp->apply_map(m);
  auto k = kinds(first);
  EXPECT_NE(std::find(k.begin(), k.end(), "PeerParked"), k.end());
  EXPECT_EQ(std::find(k.begin(), k.end(), "Peer:SendOffer"), k.end());
  EXPECT_TRUE(cp->park_peer("peerA", true).commands.empty());  // already parked
  k = kinds(cp->activate_peer("peerA"));
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[0], "PeerActivated");
  EXPECT_EQ(k[1], "Peer:SendOffer");
  std::unordered_map<std::string, model::platform::PeerLinkStats> stats{{"peerA", {10, 5}}};
  cp->lazy_sweep(stats);  // observed rx 5 from now on
  now_ += 900'000;
  EXPECT_TRUE(cp->lazy_sweep(stats).commands.empty());
  now_ += 1;
  k = kinds(cp->lazy_sweep(stats));
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(k[0], "Peer:CloseAgent");
  EXPECT_EQ(k[1], "SignalGoIdle");
  EXPECT_EQ(k[2], "PeerParked");
  // A remote offer wakes it: activation, the open's offer, then the answer.
  k = kinds(cp->handle_peer_event("peerA", ev::RemoteOffer{model::event::OfferAnswer{}}));
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(k[0], "PeerActivated");
  EXPECT_EQ(k[1], "Peer:SendOffer");
  EXPECT_NE(std::find(k.begin(), k.end(), "Peer:SendAnswer"), k.end());
  // A remote go-idle parks without telling the remote.
  k = kinds(cp->park_peer("peerA", false));
  EXPECT_EQ(std::find(k.begin(), k.end(), "SignalGoIdle"), k.end());
  // Turning lazy connections off (map flag and switches off) wakes every parked peer.
  auto eager = make();
  eager->set_local_lazy_enabled(true);
  eager->apply_map(m);
  eager->set_local_lazy_enabled(false);
  k = kinds(eager->apply_map(m));
  EXPECT_NE(std::find(k.begin(), k.end(), "PeerActivated"), k.end());
}

TEST_F(ControlPlaneTest, EnvironmentSwitches) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "tRuE"})
    EXPECT_TRUE(lazy_env_switch(on)) << on;
  for (const char* off : {"yes", "on", "01", " 1", "true ", "", "2"}) {
    EXPECT_FALSE(lazy_env_switch(off)) << off;
  }
  EXPECT_FALSE(lazy_env_switch(std::nullopt));
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> v;
    std::chrono::nanoseconds expected;
  } cases[] = {{std::nullopt, seconds(900)},
               {"0", seconds(900)},
               {"abc", seconds(900)},
               {"-5", seconds(900)},
               {"+", seconds(900)},
               {"18446744073709551616", seconds(900)},
               {"+1", seconds(60)},
               {"20", seconds(1200)},
               {"18446744073709551615", std::chrono::nanoseconds::max()}};
  for (const auto& tc : cases) EXPECT_EQ(lazy_threshold_from(tc.v), tc.expected);
  // The lifetime floor only ever shortens: from 1 to 300 seconds.
  const std::pair<std::optional<std::string_view>, seconds> floors[] = {
      {std::nullopt, seconds(300)}, {"20", seconds(20)},   {"1", seconds(1)},
      {"300", seconds(300)},        {"301", seconds(300)}, {"0", seconds(300)},
      {"", seconds(300)},           {"-5", seconds(300)},  {"1e3", seconds(300)},
      {"0020", seconds(300)},       {" 20", seconds(300)}, {"99999999999", seconds(300)}};
  for (const auto& [v, expected] : floors) {
    EXPECT_EQ(lifetime_floor_from(v), expected) << v.value_or("(unset)");
  }
  LocalIdentity id;
  id.rosenpass_posture = RosenpassPosture::Permissive;
  ControlPlane pq(std::move(id), "1", std::nullopt);
  EXPECT_FALSE(pq.lazy_connections_active());
}

class DomainRoutesTest : public ControlPlaneTest {
 protected:
  MapInput domain_map(std::uint64_t serial) {
    auto m = map(serial);
    m.dns = model::netmap::DnsInput{{}, {}, true};
    m.routes = {model::netmap::RouteInput{"da", "", "peerA", "svc", {"*.svc.example"}, 3, 100},
                model::netmap::RouteInput{"db", "", "peerB", "svc", {"*.svc.example"}, 3, 100}};
    return m;
  }
  std::uint64_t generation(const ControlPlane& cp) { return cp.binding_generation(); }
  // A host on 192.168.1.0/24, with a second gateway beyond it, using a service at 198.18.0.1.
  static HostClaims host_claims() {
    return {{{ip_of("192.168.1.7"), 24}},
            {ip_of("192.168.1.1"), ip_of("172.20.0.1")},
            {ip_of("198.18.0.1")}};
  }
  static model::event::ResolvedDomainSignal signal(std::vector<stun::IpAddress> ips,
                                                   std::string peer, std::uint64_t generation) {
    return {std::move(ips), "x.svc.example", std::move(peer), generation, 77};
  }
};

TEST_F(DomainRoutesTest, ResolveCommitFailOverAndWithdraw) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  up(*cp, "peerA");
  const auto up_b = [&] { up(*cp, "peerB"); };
  up_b();
  const auto gen = generation(*cp);
  ASSERT_GT(gen, 0u);
  auto out = cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerA", gen));
  ASSERT_TRUE(out.errors.empty());
  const auto* committed = last<cmd::ResolverCommitted>(out);
  ASSERT_NE(committed, nullptr);
  EXPECT_EQ(committed->keys, std::vector<std::uint16_t>{77});
  EXPECT_EQ(last<cmd::SetPeerRoutes>(out)->peers.at("peerA"),
            std::vector<std::string>{"10.5.0.1/32"});
  const auto& routes = cp->netmap().tunnel_config->routes;
  EXPECT_NE(std::find(routes.begin(), routes.end(), "10.5.0.1/32"), routes.end());

  EXPECT_EQ(cp->resolve_domain(signal({ip_of("10.5.0.2")}, "peerB", gen)).errors,
            std::vector<std::string>{"resolved domain belongs to an obsolete owner"});

  // Fail-over: the name leaves peer A's routes at once but stays in the tunnel.
  out = cp->handle_peer_event("peerA", ev::IceLost{});
  const auto* withdrawn = last<cmd::SetPeerRoutes>(out);
  ASSERT_NE(withdrawn, nullptr);
  EXPECT_FALSE(withdrawn->peers.contains("peerA"));
  EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
  EXPECT_GT(generation(*cp), gen);
  EXPECT_EQ(cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerA", gen)).errors,
            std::vector<std::string>{"resolved domain belongs to an obsolete binding generation"});

  // Deselecting the network drops the retained addresses too.
  ASSERT_TRUE(cp->apply_selection(model::event::selection_op::Deselect{{"svc"}}));
  EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());
  EXPECT_EQ(cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerB", generation(*cp))).errors,
            std::vector<std::string>{"resolved domain has no eligible selected owner"});
}

TEST_F(DomainRoutesTest, AnswersNeverRouteSpecialOrOwnAddressesAndAreBounded) {
  auto cp = make();
  auto m = domain_map(1);
  m.peers.push_back(peer_input("peerC", "10.200.0.9/32"));  // outside the overlay network
  m.routes.push_back({"nb", "10.9.0.0/16", "peerB", "netb"});
  m.routes.push_back({"na", "10.8.0.0/16", "peerA", "neta"});
  m.routes.push_back({"xb", "0.0.0.0/0", "peerB", "exit"});
  m.routes.push_back({"dc", "", "peerB", "other", {"*.other.example"}, 3, 100});
  cp->apply_map(m);
  cp->set_host_claims(host_claims());
  up(*cp, "peerA");
  up(*cp, "peerB", 2, "203.0.113.7:51820");
  // Router B's answer for a name of another route installs 10.5.0.1 first.
  ASSERT_TRUE(
      cp->resolve_domain({{ip_of("10.5.0.1")}, "app.other.example", "peerB", generation(*cp), 78})
          .errors.empty());
  // Every address of the answer but those routed to the router, with the reason it is not:
  // withheld ones are taken out of the answer, the others reach the client unrouted.
  struct Row {
    const char* ip;
    const char* why;
    bool withheld;
  };
  const Row rows[] = {
      {"127.0.0.1", "it is a loopback address", true},
      {"127.8.0.1", "it is a loopback address", true},
      {"0.0.0.0", "it is in the block that means this network", true},
      {"0.1.2.3", "it is in the block that means this network", true},
      {"169.254.169.254", "it is a link-local address", true},
      {"224.0.0.251", "it is a multicast address", true},
      {"239.255.255.250", "it is a multicast address", true},
      {"255.255.255.255", "it is a reserved or broadcast address", true},
      {"240.0.0.1", "it is a reserved or broadcast address", true},
      {"100.64.0.5", "it is this device's own tunnel address", true},
      {"100.127.255.254", "it is the tunnel resolver's address", true},
      {"100.64.0.8", "it is a peer's own address", true},  // peer B's, whatever the ids
      {"10.200.0.9", "it is a peer's own address", true},
      {"100.100.1.1", "it is inside the organisation's overlay network", true},
      {"10.9.1.1", "it is inside another peer's routed network", false},
      {"192.168.1.7", "it is one of this device's own addresses", true},
      {"192.168.1.1", "it is a gateway of this device's own networks", true},
      {"172.20.0.1", "it is a gateway of this device's own networks",
       true},  // outside its networks
      {"192.168.1.255", "it is the broadcast address of one of this device's own networks", true},
      {"192.168.1.20", "it is inside one of this device's own networks", false},
      {"198.18.0.1", "it is the address of a service this device uses", false},
      {"203.0.113.7", "it is a peer's underlay endpoint", false},
      {"10.5.0.1", "another router's answer routes it", false},
  };
  std::vector<stun::IpAddress> ips;
  for (const auto& row : rows) ips.push_back(ip_of(row.ip));
  ips.push_back(ip_of("10.8.0.1"));  // inside the router's own network: routed
  for (int i = 1; i <= 65; ++i) {
    ips.push_back(stun::IpAddress::v4({10, 6, 0, static_cast<std::uint8_t>(i)}));
  }
  const auto out = cp->resolve_domain(signal(ips, "peerA", generation(*cp)));
  const auto* committed = last<cmd::ResolverCommitted>(out);
  ASSERT_NE(committed, nullptr);   // the rest of the answer goes out
  std::vector<std::string> hosts;  // the resolved ones, beside the router's own network
  for (const auto& r : last<cmd::SetPeerRoutes>(out)->peers.at("peerA")) {
    if (r != "10.8.0.0/16") hosts.push_back(r);
  }
  EXPECT_EQ(hosts.size(), 64u);
  for (const auto& r : hosts) EXPECT_TRUE(r.starts_with("10.6.0.") || r == "10.8.0.1/32") << r;
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "10.8.0.1/32"), hosts.end());
  EXPECT_EQ(last<cmd::SetPeerRoutes>(out)->peers.at("peerB"),
            (std::vector<std::string>{"10.5.0.1/32", "10.9.0.0/16"}));
  // One note per reason, naming its first address; past the answer's count is withheld too, as
  // its traffic would leave by the default route.
  std::vector<std::string> notes;
  std::vector<std::string> withheld;
  const auto note = [&](const std::string& ip, std::size_t more, const std::string& why,
                        bool out_of_answer) {
    notes.push_back(
        "The address " + ip + " that router peerA gave for x.svc.example " +
        (more == 0 ? std::string("is") : "and " + std::to_string(more) + " more addresses are") +
        (out_of_answer ? " removed from the answer: " : " not routed: ") + why + ".");
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].withheld) withheld.push_back(rows[i].ip);
    if (i > 0 && std::string_view(rows[i - 1].why) == rows[i].why) continue;
    std::size_t more = 0;
    while (i + more + 1 < std::size(rows) &&
           std::string_view(rows[i + more + 1].why) == rows[i].why)
      ++more;
    note(rows[i].ip, more, rows[i].why, rows[i].withheld);
  }
  note("10.6.0.64", 1, "one answer routes at most 64 addresses", true);
  withheld.push_back("10.6.0.64");
  withheld.push_back("10.6.0.65");
  EXPECT_EQ(out.errors, notes);
  std::vector<std::string> committed_withheld;
  for (const auto& ip : committed->withheld) committed_withheld.push_back(ip.to_string());
  EXPECT_EQ(committed_withheld, withheld);
  // The held answer waits for the routed addresses only.
  std::vector<std::string> waited;
  for (const auto& ip : committed->routed) waited.push_back(ip.to_string() + "/32");
  std::sort(waited.begin(), waited.end());
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(waited, hosts);
}

// An answer's AAAA records and the addresses outside its answer section are never routed: every
// one of them, v4-mapped forms too, is taken out with one note, and what the name holds stays.
TEST_F(DomainRoutesTest, AnAnswersOtherAddressesAreTakenOutAndLeaveTheNamesRoutes) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  up(*cp, "peerA");
  ASSERT_TRUE(
      cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerA", generation(*cp))).errors.empty());
  // As the data plane reads them: an AAAA record's 16 bytes, v4-mapped or not.
  const auto v6 = [](const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return stun::IpAddress::v6(bytes);
  };
  std::vector<stun::IpAddress> others;
  for (const char* text : {"::1", "::", "fe80::1", "ff02::fb", "::ffff:127.0.0.1",
                           "::ffff:169.254.169.254", "2001:db8::7"}) {
    others.push_back(v6(text));
  }
  others.push_back(ip_of("10.5.0.9"));  // an A record outside the answer section
  auto s = signal({}, "peerA", generation(*cp));
  s.others = others;
  const auto out = cp->resolve_domain(s);
  const auto* committed = last<cmd::ResolverCommitted>(out);
  ASSERT_NE(committed, nullptr);
  EXPECT_TRUE(committed->routed.empty());
  EXPECT_EQ(committed->withheld, others);
  EXPECT_EQ(out.errors, std::vector<std::string>{
                            "The address ::1 that router peerA gave for x.svc.example and 7 more "
                            "addresses are removed from the answer: the device routes only the "
                            "IPv4 addresses an answer gives for its name."});
  EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
}

// An address routed for a name leaves its router when a later map gives it to a peer or to
// another peer's network; the router keeps the rest.
TEST_F(DomainRoutesTest, AnAddressAMapLaterClaimsLeavesTheRouter) {
  auto cp = make();
  auto m = domain_map(1);
  cp->apply_map(m);
  up(*cp, "peerA");
  auto out = cp->resolve_domain(signal({ip_of("10.9.1.1"), ip_of("10.200.0.9"), ip_of("10.5.0.1")},
                                       "peerA", generation(*cp)));
  ASSERT_TRUE(out.errors.empty());
  m.serial = 2;
  m.peers.push_back(peer_input("peerC", "10.200.0.9/32"));
  m.routes.push_back({"nb", "10.9.0.0/16", "peerB", "netb"});
  out = cp->apply_map(m);
  const auto* routes = last<cmd::SetPeerRoutes>(out);
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(routes->peers.at("peerA"), std::vector<std::string>{"10.5.0.1/32"});
  EXPECT_EQ(out.errors, (std::vector<std::string>{
                            "The address 10.9.1.1 that router peerA gave for x.svc.example is not "
                            "routed: it is inside another peer's routed network.",
                            "The address 10.200.0.9 that router peerA gave for x.svc.example is "
                            "not routed: it is a peer's own address."}));
}

// The host's neighbourhood, its services and a peer's endpoint claim an address back when they
// come after the answer that routed it: it leaves the router, which keeps the rest.
TEST_F(DomainRoutesTest, AClaimantThatComesLaterTakesTheAddressBack) {
  const auto host = [](ControlPlane& cp) { return cp.set_host_claims(host_claims()); };
  const auto endpoint = [](ControlPlane& cp) { return up(cp, "peerB", 2, "203.0.113.7:51820"); };
  const struct {
    const char* ip;
    std::function<model::event::ControlPlaneOutcome(ControlPlane&)> claim;
    const char* why;
  } cases[] = {
      {"192.168.1.20", host, "it is inside one of this device's own networks"},
      {"192.168.1.255", host, "it is the broadcast address of one of this device's own networks"},
      {"172.20.0.1", host, "it is a gateway of this device's own networks"},
      {"198.18.0.1", host, "it is the address of a service this device uses"},
      {"203.0.113.7", endpoint, "it is a peer's underlay endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto cp = make();
    cp->apply_map(domain_map(1));
    up(*cp, "peerA");
    ASSERT_TRUE(
        cp->resolve_domain(signal({ip_of(c.ip), ip_of("10.5.0.1")}, "peerA", generation(*cp)))
            .errors.empty());
    const auto out = c.claim(*cp);
    const auto* routes = last<cmd::SetPeerRoutes>(out);
    ASSERT_NE(routes, nullptr);
    EXPECT_EQ(routes->peers.at("peerA"), std::vector<std::string>{"10.5.0.1/32"});
    EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
    EXPECT_EQ(out.errors, std::vector<std::string>{std::string("The address ") + c.ip +
                                                   " that router peerA gave for x.svc.example "
                                                   "is not routed: " +
                                                   c.why + "."});
  }
}

// The host's neighbourhood as it is later (its default gateway replaced, a container bridge's
// network added) claims what it names from then on: a routed address it names leaves its
// router, and answers withhold it; the replaced gateway is the host's no more, and the services
// the device uses stay claimed.
TEST_F(DomainRoutesTest, TheHostsNeighbourhoodIsTheOneItHasNow) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  cp->set_host_claims(host_claims());
  up(*cp, "peerA");
  const auto answer = [&](std::vector<const char*> ips) {
    std::vector<stun::IpAddress> out;
    for (const auto* ip : ips) out.push_back(ip_of(ip));
    return cp->resolve_domain(signal(out, "peerA", generation(*cp)));
  };
  const auto said = [](const model::event::ControlPlaneOutcome& out, const std::string& ip,
                       const std::string& how) {
    const auto text = "The address " + ip + " that router peerA gave for x.svc.example is " + how;
    return std::count(out.errors.begin(), out.errors.end(), text) == 1;
  };
  ASSERT_TRUE(answer({"10.77.0.1", "172.17.0.5", "10.5.0.1"}).errors.empty());

  model::event::platform_inbound::HostNeighbourhood now;
  now.networks = {{ip_of("192.168.1.7"), 24}, {ip_of("172.17.0.1"), 16}};
  now.gateways = {ip_of("10.77.0.1")};
  auto out = cp->set_host_neighbourhood(now);
  ASSERT_NE(last<cmd::SetPeerRoutes>(out), nullptr);
  EXPECT_EQ(last<cmd::SetPeerRoutes>(out)->peers.at("peerA"),
            std::vector<std::string>{"10.5.0.1/32"});
  EXPECT_EQ(out.errors.size(), 2u);
  EXPECT_TRUE(said(out, "10.77.0.1", "not routed: it is a gateway of this device's own networks."));
  EXPECT_TRUE(said(out, "172.17.0.5",
                   "not routed: it is inside one of this device's own networks."));
  // The same neighbourhood again changes nothing.
  EXPECT_EQ(cp->set_host_neighbourhood(now), model::event::ControlPlaneOutcome{});

  out = answer({"10.77.0.1", "172.17.0.1", "172.17.255.255", "172.20.0.1", "198.18.0.1"});
  const std::string removed = "removed from the answer: it is ";
  EXPECT_TRUE(said(out, "10.77.0.1", removed + "a gateway of this device's own networks."));
  EXPECT_TRUE(said(out, "172.17.0.1", removed + "one of this device's own addresses."));
  EXPECT_TRUE(said(out, "172.17.255.255",
                   removed + "the broadcast address of one of this device's own networks."));
  EXPECT_TRUE(said(out, "198.18.0.1",
                   "not routed: it is the address of a service this device uses."));
  EXPECT_EQ(out.errors.size(), 4u) << ::testing::PrintToString(out.errors);
  const auto& routed = last<cmd::SetPeerRoutes>(out)->peers.at("peerA");
  EXPECT_NE(std::find(routed.begin(), routed.end(), "172.20.0.1/32"), routed.end());
}

// Many claimed addresses, in one answer or taken back at once, make one note for each reason.
TEST_F(DomainRoutesTest, ManyClaimedAddressesMakeOneNote) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  up(*cp, "peerA");
  std::vector<stun::IpAddress> overlay, lan;
  for (int i = 1; i <= 80; ++i) {
    overlay.push_back(stun::IpAddress::v4({100, 100, 0, static_cast<std::uint8_t>(i)}));
    lan.push_back(stun::IpAddress::v4({192, 168, 1, static_cast<std::uint8_t>(i)}));
  }
  EXPECT_EQ(
      cp->resolve_domain(signal(overlay, "peerA", generation(*cp))).errors,
      std::vector<std::string>{"The address 100.100.0.1 that router peerA gave for "
                               "x.svc.example and 79 more addresses are removed from the answer: "
                               "it is "
                               "inside the organisation's overlay network."});
  // Past one answer's count, the rest make one note too.
  ASSERT_EQ(cp->resolve_domain(signal(lan, "peerA", generation(*cp))).errors,
            std::vector<std::string>{"The address 192.168.1.65 that router peerA gave for "
                                     "x.svc.example and 15 more addresses are removed from the "
                                     "answer: one "
                                     "answer routes at most 64 addresses."});
  EXPECT_EQ(cp->set_host_claims(host_claims()).errors,
            (std::vector<std::string>{"The address 192.168.1.1 that router peerA gave for "
                                      "x.svc.example is not routed: it is a gateway of this "
                                      "device's own networks.",
                                      "The address 192.168.1.2 that router peerA gave for "
                                      "x.svc.example and 61 more addresses are not routed: it is "
                                      "inside one of this device's own networks.",
                                      "The address 192.168.1.7 that router peerA gave for "
                                      "x.svc.example is not routed: it is one of this device's "
                                      "own addresses."}));
  EXPECT_EQ(cp->resolved_store().address_count(), 0u);
}

// What one router's answer routes is not routed to a router of another route, whichever
// answered first; routers of the same route share its addresses, and an address freed by its
// router's names leaving goes to the next answer.
TEST_F(DomainRoutesTest, AnAddressOneRoutersAnswerRoutesStaysThatRouters) {
  auto cp = make();
  auto m = domain_map(1);
  m.routes.push_back({"dc", "", "peerB", "other", {"*.other.example"}, 3, 100});
  cp->apply_map(m);
  up(*cp, "peerA");
  up(*cp, "peerB", 2);
  const auto other = [&](std::vector<stun::IpAddress> ips) {
    return cp->resolve_domain({std::move(ips), "app.other.example", "peerB", generation(*cp), 78});
  };
  ASSERT_TRUE(other({ip_of("10.5.0.1")}).errors.empty());
  auto out = cp->resolve_domain(
      signal({ip_of("10.5.0.1"), ip_of("10.5.0.2"), ip_of("10.5.0.3")}, "peerA", generation(*cp)));
  EXPECT_EQ(out.errors, std::vector<std::string>{"The address 10.5.0.1 that router peerA gave for "
                                                 "x.svc.example is not routed: another router's "
                                                 "answer routes it."});
  out = other({ip_of("10.5.0.1"), ip_of("10.5.0.2")});
  EXPECT_EQ(out.errors, std::vector<std::string>{"The address 10.5.0.2 that router peerB gave for "
                                                 "app.other.example is not routed: another "
                                                 "router's answer routes it."});
  EXPECT_EQ(cp->desired_peer_routes(),
            (std::map<std::string, std::vector<std::string>>{
                {"peerA", {"10.5.0.2/32", "10.5.0.3/32"}}, {"peerB", {"10.5.0.1/32"}}}));

  // A fails over to B, which serves the same route: its answer may take the addresses A had.
  cp->handle_peer_event("peerA", ev::IceLost{});
  out = cp->resolve_domain(signal({ip_of("10.5.0.2")}, "peerB", generation(*cp)));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(cp->desired_peer_routes().at("peerB"),
            (std::vector<std::string>{"10.5.0.1/32", "10.5.0.2/32"}));

  // The other route deselected, its address is free for the next answer, which adds it to what
  // the name holds.
  ASSERT_TRUE(cp->apply_selection(model::event::selection_op::Deselect{{"other"}}));
  out = cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerB", generation(*cp)));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(cp->desired_peer_routes().at("peerB"),
            (std::vector<std::string>{"10.5.0.1/32", "10.5.0.2/32"}));
}

// The check of routed answers against the claims is skipped only when nothing it checks
// against changed: neither an empty store in between nor answers admitted since let a map
// that claims what an earlier one did leave claimed addresses routed.
TEST_F(DomainRoutesTest, RoutedAnswersAreCheckedAgainEveryChangeOfTheClaims) {
  auto cp = make();
  auto claiming = domain_map(1);
  claiming.peers.push_back(peer_input("peerC", "10.200.0.9/32"));
  claiming.routes.push_back({"nb", "10.9.0.0/16", "peerB", "netb"});
  auto plain = domain_map(2);
  cp->apply_map(claiming);
  up(*cp, "peerA");
  ASSERT_TRUE(
      cp->resolve_domain(signal({ip_of("10.5.0.1")}, "peerA", generation(*cp))).errors.empty());
  claiming.serial = 2;
  cp->apply_map(claiming);  // checked against the claiming map
  now_ += 300'000;  // the answer's lifetime ends
  cp->expire_resolved();
  ASSERT_EQ(cp->resolved_store().address_count(), 0u);
  plain.serial = 3;
  cp->apply_map(plain);  // the store is empty: nothing to check
  ASSERT_TRUE(
      cp->resolve_domain(signal({ip_of("10.200.0.9"), ip_of("10.9.1.1")}, "peerA", generation(*cp)))
          .errors.empty());
  claiming.serial = 4;
  const auto out = cp->apply_map(claiming);
  EXPECT_EQ(cp->resolved_store().address_count(), 0u);
  EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());
  EXPECT_EQ(out.errors.size(), 2u);
}

TEST_F(ControlPlaneTest, NameServerGroupsKeepHealthAndDropStaleReports) {
  auto cp = make();
  ControlDiagCell cell;
  cp->set_control_diag(cell);
  auto m = map(1);
  m.dns = model::netmap::DnsInput{{model::netmap::NameServerGroupInput{
                                      {{model::netmap::NameServerProtocol::udp(), "10.0.0.53", 53},
                                       {model::netmap::NameServerProtocol::udp(), "10.0.0.54", 53}},
                                      {"other.example"}}},
                                  {},
                                  true};
  auto out = cp->apply_map(m);
  const auto* ns = last<cmd::SetNsGroups>(out);
  ASSERT_TRUE(ns && ns->activation);
  const auto gen = ns->activation->generation;
  EXPECT_EQ(gen, 1u);
  auto health = cp->ns_groups();
  health[0].disabled = true;
  health[0].failures = 4;
  EXPECT_TRUE(cp->apply_ns_group_health(0, health).commands.empty());
  EXPECT_TRUE(cp->apply_ns_group_health(gen + 1, health).commands.empty());
  out = cp->apply_ns_group_health(gen, health);
  const auto* tunnel = last<cmd::ConfigureTunnel>(out);
  ASSERT_NE(tunnel, nullptr);  // the last group of the domain went down
  EXPECT_EQ(std::find(tunnel->config.match_domains.begin(), tunnel->config.match_domains.end(),
                      "other.example"),
            tunnel->config.match_domains.end());
  ASSERT_TRUE(cell.diagnostics().ns_groups);
  EXPECT_TRUE((*cell.diagnostics().ns_groups)[0].disabled);

  // The same group with its servers reordered keeps its health; no new generation.
  std::swap(m.dns->groups[0].nameservers[0], m.dns->groups[0].nameservers[1]);
  m.serial = 2;
  out = cp->apply_map(m);
  ASSERT_NE(last<cmd::SetNsGroups>(out), nullptr);  // the order changed the configuration
  EXPECT_TRUE(cp->ns_groups()[0].disabled);
  EXPECT_EQ(cp->ns_groups()[0].failures, 4u);
  m.serial = 3;
  EXPECT_EQ(last<cmd::SetNsGroups>(cp->apply_map(m)), nullptr);

  // An IPv6 tunnel address: no groups, withdrawn once.
  auto v6 = m;
  v6.serial = 4;
  v6.local_peer->address = "fd00::5/64";
  const auto withdrawn = cp->apply_map(v6);
  ns = last<cmd::SetNsGroups>(withdrawn);
  ASSERT_NE(ns, nullptr);
  EXPECT_FALSE(ns->activation);
  EXPECT_EQ(cp->netmap().dns_generation, 3u);

  out = cp->close_all();
  EXPECT_EQ(kinds(out).back(), "PeerClosed");  // groups were already withdrawn
  EXPECT_TRUE(cp->close_all().commands.empty());
  auto fresh = make();
  EXPECT_EQ(kinds(fresh->close_all()), std::vector<std::string>{"SetNsGroups"});
  EXPECT_TRUE(fresh->close_all().commands.empty());
}

TEST_F(ControlPlaneTest, SelectionRejectsAllUnknownAndCountsTheRest) {
  auto cp = make();
  auto m = map(1);
  m.routes = {model::netmap::RouteInput{"r1", "10.1.0.0/16", "peerA", "a"},
              model::netmap::RouteInput{"r2", "10.2.0.0/16", "peerA", "b"},
              model::netmap::RouteInput{"r3", "10.3.0.0/16", "peerA", "c"}};
  cp->apply_map(m);
  const auto rejected = cp->apply_selection(model::event::selection_op::Select{{"x", "y"}, true});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().unknown_ids, 2u);
  const auto out = cp->apply_selection(model::event::selection_op::Select{{"a", "x"}, false});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->unrecognized_ids, 1u);
  EXPECT_EQ(cp->selection_snapshot().deselected(), (model::netmap::RouteSelector::IdSet{"b", "c"}));
  EXPECT_EQ(kinds(*out).back(), "NotifyNetworks");
  const auto* tunnel = last<cmd::ConfigureTunnel>(*out);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->config.routes, (std::vector<std::string>{"10.1.0.0/16", "100.64.0.0/10"}));
  // Nothing changes, yet the forced steps and the network list still go out.
  const auto same = cp->apply_selection(model::event::selection_op::Select{{"a"}, false});
  ASSERT_TRUE(same);
  EXPECT_EQ(kinds(*same),
            (std::vector<std::string>{"SetDnsInterceptor", "SetDnsForwarder", "NotifyNetworks"}));
}

TEST_F(ControlPlaneTest, SecretsNeverReachTextFormsOrErrors) {
  auto cp = make();
  auto m = map(1);
  const auto out = cp->apply_map(m);
  const auto* opened = last<cmd::PeerOpened>(out);
  ASSERT_NE(opened, nullptr);
  const std::string pwd(opened->ice.pwd.reveal());
  ASSERT_FALSE(pwd.empty());
  std::string text = log_form(out) + log_form(cp->identity());
  for (const auto& c : out.commands) text += model::event::log_form(c);
  for (const auto& e : out.errors) text += e;
  // A planted pre-shared key travels in SetWgEndpoint and must not show in any text form.
  model::event::IceReadyInfo info;
  info.priority = model::event::ConnPriority::IceP2p;
  info.endpoint = *stun::SocketAddress::parse("192.0.2.1:51820");
  const auto ready = cp->handle_peer_event("peerA", ev::IceReady{info});
  bool carried_psk = false;
  for (const auto& c : ready.commands) {
    text += model::event::log_form(c);
    if (const auto* p = c.get_if<cmd::Peer>()) {
      if (const auto* set = p->command.get_if<model::event::driver_command::SetWgEndpoint>()) {
        carried_psk = set->preshared_key && set->preshared_key->data()[0] == 0xAB;
      }
    }
  }
  EXPECT_TRUE(carried_psk);
  for (const char* planted : {"abab", "ABAB", "q6ur", "171, 171", "192.0.2.1"}) {
    EXPECT_EQ(text.find(planted), std::string::npos) << planted;
  }
  EXPECT_EQ(text.find(pwd), std::string::npos);
  EXPECT_EQ(text.find("100.64.0.5"), std::string::npos);
  EXPECT_EQ(text.find("peerA"), std::string::npos);
}

TEST_F(ControlPlaneTest, IndexesRiseAcrossClosesAndNeverRepeat) {
  auto cp = make();
  EXPECT_EQ(cp->alloc_wg_index(), 1u);
  EXPECT_EQ(cp->alloc_wg_index(), 2u);
  cp->apply_map(map(1));
  auto ids = cp->peer_ids();
  EXPECT_EQ(ids, (std::vector<std::string>{"peerA", "peerB"}));
  EXPECT_EQ(cp->peers().at("peerA").wg_index, 3u);
  EXPECT_EQ(cp->peers().at("peerB").wg_index, 4u);
  EXPECT_THROW(cp->seed_exit_node_routing_enabled(true), std::logic_error);
}

// One router's answers cannot take the whole of the device's resolved routes: each router of a
// domain route has its share, whether its addresses come on many names or pile up on one name
// that keeps them, and whether the other router was in the map from the start or joins later.
TEST_F(DomainRoutesTest, OneRouterFillsOnlyItsShareAndAnotherRoutersNamesStillRoute) {
  struct Case {
    const char* what;
    bool one_kept_name;
    bool b_joins_later;
  };
  // Sixteen routers of domain routes in the map: a share of 256 addresses each.
  constexpr int kRouters = 16;
  const auto contains = [](const std::vector<std::string>& list, const char* route) {
    return std::find(list.begin(), list.end(), route) != list.end();
  };
  for (const auto& c : {Case{"many names", false, false}, Case{"one kept name", true, false},
                        Case{"B joins later", false, true}}) {
    SCOPED_TRACE(c.what);
    auto cp = make();
    auto m = map(1);
    m.dns = model::netmap::DnsInput{{}, {}, true};
    model::netmap::RouteInput a{"ra", "", "peerA", "a", {"*.a.example"}, 3, 100};
    a.persist_route = c.one_kept_name;
    const model::netmap::RouteInput b{"rb", "", "peerB", "b", {"*.b.example"}, 3, 100};
    m.routes = {a};
    for (int r = 3; r <= kRouters; ++r) {
      const auto key = "peer" + std::to_string(r);
      m.peers.push_back(peer_input(key, "100.64.1." + std::to_string(r) + "/32"));
      m.routes.push_back({"r" + key, "", key, key, {"*." + key + ".example"}, 3, 100});
    }
    if (!c.b_joins_later) m.routes.push_back(b);
    cp->apply_map(m);
    up(*cp, "peerA");
    up(*cp, "peerB");
    // Six answers of 64 new addresses: more than A's share, with B in the map or not.
    std::vector<stun::IpAddress> last_commit;
    std::vector<std::string> last_notes;
    std::string last_name;
    for (int i = 0; i < 6; ++i) {
      std::vector<stun::IpAddress> ips;
      for (int j = 0; j < 64; ++j) {
        ips.push_back(stun::IpAddress::v4(
            {10, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j), 1}));
      }
      const auto name =
          c.one_kept_name ? std::string("h.a.example") : "h" + std::to_string(i) + ".a.example";
      const auto out = cp->resolve_domain(
          {std::move(ips), name, "peerA", cp->binding_generation(), static_cast<std::uint16_t>(i)});
      ASSERT_NE(last<cmd::ResolverCommitted>(out), nullptr);  // the answer always goes out
      last_commit = last<cmd::ResolverCommitted>(out)->routed;
      last_notes = out.errors;
      last_name = name;
      now_ += 1000;
    }
    if (c.b_joins_later) {
      m.serial = 2;
      m.routes.push_back(b);
      cp->apply_map(m);
    }
    const auto& held = cp->resolved_store().peer_route_snapshot().at("peerA");
    EXPECT_EQ(held.size(), ControlPlane::kMaxResolvedTotal / kRouters);
    // The last answer, past the share, is routed nowhere and goes out without them, with its
    // note.
    EXPECT_TRUE(last_commit.empty());
    EXPECT_EQ(last_notes, std::vector<std::string>{
                              "The address 10.5.0.1 that router peerA gave for " + last_name +
                              " and 63 more addresses are removed from the answer: its router "
                              "already holds "
                              "its share of the routes from answers."});
    if (c.b_joins_later) {  // the addresses kept are those answered last
      EXPECT_TRUE(contains(held, "10.4.0.1/32"));
      EXPECT_FALSE(contains(held, "10.0.0.1/32"));
    }

    const auto out = cp->resolve_domain({{ip_of("10.200.0.1"), ip_of("10.200.0.2")},
                                         "app.b.example",
                                         "peerB",
                                         cp->binding_generation(),
                                         99});
    const auto* routes = last<cmd::SetPeerRoutes>(out);
    ASSERT_NE(routes, nullptr);
    EXPECT_EQ(routes->peers.at("peerB"),
              (std::vector<std::string>{"10.200.0.1/32", "10.200.0.2/32"}));
    EXPECT_TRUE(contains(cp->netmap().tunnel_config->routes, "10.200.0.2/32"));
  }
}

// An address not seen again in its router's answers for its lifetime leaves the routes, as any
// withdrawal does; one seen again lives on from its new answer.
TEST_F(DomainRoutesTest, AddressesLeaveWhenTheirAnswersRunOut) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  up(*cp, "peerA");
  const auto answer = [&](const char* name, const char* ip, std::uint32_t ttl) {
    model::event::ResolvedDomainSignal s{{ip_of(ip)}, name, "peerA", cp->binding_generation(),
                                         77,          ttl};
    EXPECT_TRUE(cp->resolve_domain(std::move(s)).errors.empty());
  };
  const auto peer_routes = [](const model::event::ControlPlaneOutcome& out) {
    const auto* routes = last<cmd::SetPeerRoutes>(out);
    EXPECT_NE(routes, nullptr);
    const auto it =
        routes ? routes->peers.find("peerA") : decltype(routes->peers)::const_iterator{};
    return routes && it != routes->peers.end() ? it->second : std::vector<std::string>{};
  };
  answer("x.svc.example", "10.5.0.1", 600);
  answer("y.svc.example", "10.5.0.2", 600);
  now_ += 500'000;
  EXPECT_TRUE(cp->expire_resolved().commands.empty());
  answer("x.svc.example", "10.5.0.1", 600);
  now_ += 100'000;
  auto out = cp->expire_resolved();
  EXPECT_EQ(peer_routes(out), std::vector<std::string>{"10.5.0.1/32"});
  EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
  const auto* tunnel = last<cmd::ConfigureTunnel>(out);
  ASSERT_NE(tunnel, nullptr);
  const auto& routes = tunnel->config.routes;
  EXPECT_TRUE(std::find(routes.begin(), routes.end(), "10.5.0.2/32") == routes.end());
  EXPECT_TRUE(std::find(routes.begin(), routes.end(), "10.5.0.1/32") != routes.end());
  EXPECT_NE(last<cmd::NotifyNetworks>(out), nullptr);
  now_ += 500'000;
  out = cp->expire_resolved();
  EXPECT_TRUE(peer_routes(out).empty());
  EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());

  // An address the tunnel keeps after its router failed over leaves with its lifetime too.
  answer("z.svc.example", "10.5.0.3", 600);
  up(*cp, "peerB");
  cp->handle_peer_event("peerA", ev::IceLost{});
  EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.3/32"});
  now_ += 600'000;
  out = cp->expire_resolved();
  EXPECT_NE(last<cmd::ConfigureTunnel>(out), nullptr);
  EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());
}

// A step of the wall clock, either way, neither ends a resolved address early nor keeps it past
// its lifetime, which runs on the monotonic clock.
TEST_F(DomainRoutesTest, AWallClockStepMovesNoLifetime) {
  auto cp = make();
  std::uint64_t wall = 1'800'000'000'000;  // in 2027
  cp->set_clocks([&] { return wall; }, [this] { return now_; });
  cp->apply_map(domain_map(1));
  up(*cp, "peerA");
  ASSERT_TRUE(
      cp->resolve_domain({{ip_of("10.5.0.1")}, "x.svc.example", "peerA", generation(*cp), 1, 600})
          .errors.empty());
  const std::vector<std::string> routed{"10.5.0.1/32"};
  wall += 2ull * 24 * 3600 * 1000;
  cp->expire_resolved();
  EXPECT_EQ(cp->netmap().resolved_global_routes, routed);
  wall -= 4ull * 24 * 3600 * 1000;
  now_ += 600'000;
  cp->expire_resolved();
  EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());
}

// Routers of one route that fail over to each other again and again, each answering new addresses
// while it serves: what the tunnel keeps of the routers it left stays within the total, the
// addresses vouched for longest kept.
TEST_F(DomainRoutesTest, AddressesKeptAcrossFailOversStayWithinTheTotal) {
  auto cp = make();
  cp->apply_map(domain_map(1));
  const char* routers[] = {"peerA", "peerB"};
  std::size_t most = 0;
  for (int turn = 0; turn < 6; ++turn) {
    const char* serving = routers[turn % 2];
    up(*cp, serving);
    cp->handle_peer_event(routers[(turn + 1) % 2], ev::IceLost{});
    // A share of new addresses: 32 names of 64 each.
    for (int n = 0; n < 32; ++n) {
      std::vector<stun::IpAddress> ips;
      for (int j = 0; j < 64; ++j) {
        ips.push_back(stun::IpAddress::v4(
            {10, static_cast<std::uint8_t>(turn * 32 + n), static_cast<std::uint8_t>(j), 1}));
      }
      const auto out = cp->resolve_domain(
          {std::move(ips), "t" + std::to_string(turn) + "n" + std::to_string(n) + ".svc.example",
           serving, cp->binding_generation(), 1, 600});
      ASSERT_TRUE(out.errors.empty()) << out.errors.front();
      now_ += 1000;
    }
    most = std::max(most, cp->netmap().resolved_global_routes.size());
  }
  // Kept: at most the total, besides what the serving router holds in its share.
  EXPECT_LE(most, ControlPlane::kMaxResolvedTotal + ControlPlane::kMaxResolvedTotal / 2);
  // The serving router's own answers are all routed, and the addresses kept are the latest.
  const auto& routes = cp->netmap().resolved_global_routes;
  const auto has = [&](const char* route) {
    return std::find(routes.begin(), routes.end(), route) != routes.end();
  };
  EXPECT_TRUE(has("10.191.63.1/32"));
  EXPECT_TRUE(has("10.96.0.1/32"));
  EXPECT_FALSE(has("10.95.63.1/32"));
}

// Routers of one route that drop and come back again and again, answering new addresses with a
// day's lifetime each time they serve, fill only their route's share of what is kept across
// fail-overs: another route's fail-over, before or after the churn, keeps its addresses.
TEST_F(DomainRoutesTest, OneRoutesChurnLeavesAnotherRoutesFailOverWhole) {
  constexpr int kChurners = 16;
  constexpr int kCycles = 40;
  for (const bool honest_first : {true, false}) {
    SCOPED_TRACE(honest_first ? "honest route fails over first" : "honest route fails over last");
    auto cp = make();
    auto m = map(1);
    m.dns = model::netmap::DnsInput{{}, {}, true};
    m.routes = {{"ha", "", "peerA", "honest", {"*.honest.example"}, 3, 100},
                {"hb", "", "peerB", "honest", {"*.honest.example"}, 3, 100}};
    for (int r = 0; r < kChurners; ++r) {
      const auto key = "churn" + std::to_string(r);
      m.peers.push_back(peer_input(key, "100.64.1." + std::to_string(r + 1) + "/32"));
      m.routes.push_back({"c" + key, "", key, "churn", {"*.churn.example"}, 3, 100});
    }
    cp->apply_map(m);
    up(*cp, "peerA");
    up(*cp, "peerB");
    std::vector<stun::IpAddress> honest;
    for (int j = 1; j <= 64; ++j) honest.push_back(stun::IpAddress::v4({10, 200, 0, std::uint8_t(j)}));
    ASSERT_TRUE(cp->resolve_domain({honest, "app.honest.example", "peerA", cp->binding_generation(),
                                    1, 600})
                    .errors.empty());
    const auto fail_over_honest = [&] { cp->handle_peer_event("peerA", ev::IceLost{}); };
    if (honest_first) fail_over_honest();
    std::string serving;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const auto next = "churn" + std::to_string(cycle % kChurners);
      up(*cp, next, static_cast<std::uint64_t>(cycle + 2));
      if (!serving.empty()) cp->handle_peer_event(serving, ev::IceLost{});
      serving = next;
      for (int n = 0; n < 2; ++n) {
        std::vector<stun::IpAddress> ips;
        for (int j = 0; j < 64; ++j) {
          ips.push_back(stun::IpAddress::v4({10, std::uint8_t(cycle), std::uint8_t(n * 64 + j), 1}));
        }
        const auto name = "c" + std::to_string(cycle) + "n" + std::to_string(n) + ".churn.example";
        ASSERT_TRUE(
            cp->resolve_domain({std::move(ips), name, serving, cp->binding_generation(), 2, 86400})
                .errors.empty());
      }
      now_ += 1000;
    }
    if (!honest_first) fail_over_honest();
    const auto& routes = cp->netmap().resolved_global_routes;
    for (const auto& ip : honest) {
      EXPECT_TRUE(std::binary_search(routes.begin(), routes.end(), ip.to_string() + "/32"))
          << ip.to_string();
    }
    // The churning route keeps at most its share, besides what its serving router holds.
    EXPECT_LE(routes.size(), ControlPlane::kMaxResolvedTotal / 2 + honest.size() + 128);
  }
}

// An address kept for a route stays in the tunnel while the route is in the map and selected,
// whatever its routers' connectivity, and keeps another route's router from it while a router of
// its route is still in the map; once none is, another route's router may take it.
TEST_F(DomainRoutesTest, AnAddressKeptForARouteStaysItsUntilNoRouterOfTheRouteIsLeft) {
  struct Case {
    const char* what;
    std::function<void(ControlPlane&, MapInput&)> depart;
    bool kept;   // still in the tunnel's routes
    bool taken;  // another route's router may route it
  };
  const Case cases[] = {
      {"the last router drops",
       [](ControlPlane& cp, MapInput&) { cp.handle_peer_event("peerB", ev::IceLost{}); }, true,
       false},
      {"the routers leave the map",
       [](ControlPlane& cp, MapInput& m) {
         m.serial = 2;
         std::erase_if(m.peers, [](const auto& p) { return p.public_key != "peerC"; });
         cp.apply_map(m);
       },
       true, true},
      {"the route leaves the map",
       [](ControlPlane& cp, MapInput& m) {
         m.serial = 2;
         std::erase_if(m.routes, [](const auto& r) { return r.network_name == "svc"; });
         cp.apply_map(m);
       },
       false, true},
      {"the route is deselected",
       [](ControlPlane& cp, MapInput&) {
         ASSERT_TRUE(cp.apply_selection(model::event::selection_op::Deselect{{"svc"}}));
       },
       false, true},
      {"another router of the route serves", [](ControlPlane&, MapInput&) {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = make();
    auto m = domain_map(1);
    m.peers.push_back(peer_input("peerC", "100.64.0.9/32"));
    m.routes.push_back({"dc", "", "peerC", "other", {"*.other.example"}, 3, 100});
    cp->apply_map(m);
    for (const char* p : {"peerA", "peerB", "peerC"}) up(*cp, p);
    ASSERT_TRUE(cp->resolve_domain({{ip_of("10.5.0.1")}, "x.svc.example", "peerA",
                                    cp->binding_generation(), 77, 86400})
                    .errors.empty());
    cp->handle_peer_event("peerA", ev::IceLost{});  // fails over to B: the address is kept
    ASSERT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
    c.depart(*cp, m);
    EXPECT_EQ(cp->netmap().resolved_global_routes.empty(), !c.kept);
    const auto out = cp->resolve_domain(
        {{ip_of("10.5.0.1")}, "app.other.example", "peerC", cp->binding_generation(), 78, 600});
    const auto* committed = last<cmd::ResolverCommitted>(out);
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(committed->routed.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(out.errors.empty(), c.taken);
    const auto& peers = cp->desired_peer_routes();
    const auto routes_c = peers.find("peerC");
    EXPECT_EQ(
        routes_c != peers.end() && routes_c->second == std::vector<std::string>{"10.5.0.1/32"},
        c.taken);
    // Routed at most once: taken, it is the other route's alone.
    for (const auto& [peer, list] : peers) {
      if (peer == "peerC") continue;
      EXPECT_TRUE(list.empty()) << peer;
    }
  }
}

// A router out of reach for a moment, or every router of a route, leaves the answered address in
// the tunnel (blackholed) for its lifetime, and the router back carries it again with no new
// lookup; when the lifetime ends it leaves.
TEST_F(DomainRoutesTest, AnAnsweredAddressStaysInTheTunnelWhileItsRoutersAreAway) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "two routers of the route drop" : "the one router drops");
    auto cp = make();
    auto m = domain_map(1);
    if (!both) m.routes.pop_back();
    cp->apply_map(m);
    up(*cp, "peerA");
    if (both) up(*cp, "peerB");
    ASSERT_TRUE(cp->resolve_domain({{ip_of("10.20.30.40")},
                                    "intranet.svc.example",
                                    "peerA",
                                    cp->binding_generation(),
                                    77,
                                    86400})
                    .errors.empty());
    const auto in_tunnel = [&] {
      const auto& routes = cp->netmap().tunnel_config->routes;
      return std::find(routes.begin(), routes.end(), "10.20.30.40/32") != routes.end();
    };
    const auto carried_by = [&](const char* peer) {
      const auto peers = cp->desired_peer_routes();
      const auto it = peers.find(peer);
      return it != peers.end() &&
             std::find(it->second.begin(), it->second.end(), "10.20.30.40/32") != it->second.end();
    };
    ASSERT_TRUE(in_tunnel());
    ASSERT_TRUE(carried_by("peerA"));
    cp->handle_peer_event("peerA", ev::IceLost{});
    if (both) cp->handle_peer_event("peerB", ev::IceLost{});
    now_ += 2000;
    cp->expire_resolved();
    EXPECT_TRUE(in_tunnel());
    EXPECT_FALSE(carried_by("peerA"));
    EXPECT_FALSE(carried_by("peerB"));
    // Back within the lifetime: carried by the router that answered, with no new answer.
    now_ += 3'600'000;
    cp->expire_resolved();
    const auto back = up(*cp, "peerA", 2);
    EXPECT_TRUE(in_tunnel());
    EXPECT_TRUE(carried_by("peerA"));
    const auto* routes = last<cmd::SetPeerRoutes>(back);
    ASSERT_NE(routes, nullptr);
    EXPECT_NE(std::find(routes->peers.at("peerA").begin(), routes->peers.at("peerA").end(),
                        "10.20.30.40/32"),
              routes->peers.at("peerA").end());
    // Away again until the answer's lifetime has run out: it leaves the tunnel then.
    cp->handle_peer_event("peerA", ev::IceLost{});
    if (both) cp->handle_peer_event("peerB", ev::IceLost{});
    now_ += 86'400'000;
    cp->expire_resolved();
    EXPECT_FALSE(in_tunnel());
    up(*cp, "peerA", 3);
    EXPECT_FALSE(carried_by("peerA"));
  }
}

// The lifetime is the answer's TTL held within the floor and the ceiling; a route that keeps its
// addresses across answers keeps each for the ceiling.
TEST_F(DomainRoutesTest, LifetimesAreHeldWithinTheFloorAndTheCeiling) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t ttl;
    bool persist;
    milliseconds lifetime;
  };
  // A TTL with its top bit set reads as zero.
  for (const auto& c : {Case{0, false, ControlPlane::kResolvedLifetimeFloor},
                        Case{(1u << 31) - 1, false, ControlPlane::kResolvedLifetimeCeiling},
                        Case{1u << 31, false, ControlPlane::kResolvedLifetimeFloor},
                        Case{60, true, ControlPlane::kResolvedLifetimeCeiling}}) {
    SCOPED_TRACE(testing::Message() << c.ttl << (c.persist ? " kept" : ""));
    auto cp = make();
    auto m = domain_map(1);
    for (auto& r : m.routes) r.persist_route = c.persist;
    cp->apply_map(m);
    up(*cp, "peerA");
    model::event::ResolvedDomainSignal s{
        {ip_of("10.5.0.1")}, "x.svc.example", "peerA", cp->binding_generation(), 77, c.ttl};
    ASSERT_TRUE(cp->resolve_domain(std::move(s)).errors.empty());
    const auto start = now_;
    now_ = start + static_cast<std::uint64_t>(c.lifetime.count()) - 1;
    cp->expire_resolved();
    EXPECT_EQ(cp->netmap().resolved_global_routes, std::vector<std::string>{"10.5.0.1/32"});
    now_ = start + static_cast<std::uint64_t>(c.lifetime.count());
    cp->expire_resolved();
    EXPECT_TRUE(cp->netmap().resolved_global_routes.empty());
  }
}

}  // namespace
}  // namespace orvane::virarov::control

namespace orvane::virarov::control {
namespace {

// Every sweep of the one store of answered addresses, on a manual clock: each address lives out
// its own lifetime whatever later answers of its name say; traffic through it, answered or kept
// while its router is away, carries it on; a claim, the route leaving the map or the selection
// ends it whatever its use; and the bounds hold.
TEST_F(DomainRoutesTest, EverySweepWalksTheOneStoreOfAnsweredAddresses) {
  constexpr std::uint64_t kMinute = 60'000;
  struct Rig {
    std::uint64_t& now;
    ControlPlane& cp;
    MapInput m;
    model::event::ControlPlaneOutcome answer(std::vector<stun::IpAddress> ips,
                                             std::uint32_t ttl = 0, const char* router = "peerA") {
      return cp.resolve_domain(
          {std::move(ips), "app.svc.example", router, cp.binding_generation(), 77, ttl});
    }
    static bool contains(const std::vector<std::string>& list, const std::string& route) {
      return std::find(list.begin(), list.end(), route) != list.end();
    }
    bool in_tunnel(const char* ip) const {
      return contains(cp.netmap().resolved_global_routes, std::string(ip) + "/32");
    }
    bool carried_by(const char* peer, const char* ip) const {
      const auto routes = cp.desired_peer_routes();
      const auto it = routes.find(peer);
      return it != routes.end() && contains(it->second, std::string(ip) + "/32");
    }
    // Minutes pass, the data plane reporting `used` on each tick of a minute.
    void pass(std::uint64_t minutes, std::vector<stun::IpAddress> used = {}) {
      for (std::uint64_t i = 0; i < minutes; ++i) {
        now += kMinute;
        cp.expire_resolved(used);
      }
    }
  };
  struct Case {
    const char* what;
    void (*run)(Rig&);
  };
  const Case cases[] = {
      {"round-robin answers each keep their own addresses",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81")}, 60).errors.empty());
         r.pass(2);
         const auto out = r.answer({ip_of("10.20.30.82")}, 60);
         ASSERT_TRUE(out.errors.empty());
         EXPECT_EQ(last<cmd::ResolverCommitted>(out)->routed,
                   std::vector<stun::IpAddress>{ip_of("10.20.30.82")});
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.81"));
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.82"));
         r.pass(3);  // the first answer's lifetime (the 5-minute floor) ends
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.82"));
         r.pass(2);
         EXPECT_FALSE(r.in_tunnel("10.20.30.82"));
       }},
      {"a used address outlives its lifetime and leaves a span after its last use",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81"), ip_of("10.20.30.82")}, 60).errors.empty());
         r.pass(30, {ip_of("10.20.30.81")});
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.81"));
         EXPECT_FALSE(r.in_tunnel("10.20.30.82"));
         r.pass(4);
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.81"));
         r.pass(1);
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
       }},
      {"an answer that sweeps what ran out leaves a use not yet reported alone",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81")}, 60).errors.empty());
         r.now += 5 * kMinute + 1000;  // ended a second ago; the tick is late
         ASSERT_TRUE(r.answer({ip_of("10.20.30.82")}, 60).errors.empty());
         EXPECT_TRUE(r.in_tunnel("10.20.30.81"));
         r.cp.expire_resolved({ip_of("10.20.30.81")});
         r.pass(4);
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.81"));
       }},
      {"used while its routers are away it stays blackholed, and goes back to its router",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81")}, 60).errors.empty());
         r.cp.handle_peer_event("peerA", ev::IceLost{});
         r.cp.handle_peer_event("peerB", ev::IceLost{});
         r.pass(60, {ip_of("10.20.30.81")});
         EXPECT_TRUE(r.in_tunnel("10.20.30.81"));
         EXPECT_FALSE(r.carried_by("peerA", "10.20.30.81"));
         up(r.cp, "peerA", 2);
         EXPECT_TRUE(r.carried_by("peerA", "10.20.30.81"));
         r.cp.handle_peer_event("peerA", ev::IceLost{});
         r.pass(5);  // unused while away: it leaves with its span
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
       }},
      {"a map claims a kept address while its router is away: the router back never carries it",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81"), ip_of("10.40.0.1")}, 86400).errors.empty());
         r.cp.handle_peer_event("peerA", ev::IceLost{});
         r.cp.handle_peer_event("peerB", ev::IceLost{});
         ASSERT_TRUE(r.in_tunnel("10.20.30.81"));
         r.m.serial = 2;
         r.m.peers.push_back(peer_input("peerC", "100.64.0.9/32"));
         r.m.routes.push_back({"nc", "10.20.30.0/24", "peerC", "netc"});
         const auto out = r.cp.apply_map(r.m);
         EXPECT_FALSE(out.errors.empty());
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
         r.pass(1, {ip_of("10.20.30.81")});
         up(r.cp, "peerA", 2);
         EXPECT_FALSE(r.carried_by("peerA", "10.20.30.81"));
         EXPECT_TRUE(r.carried_by("peerA", "10.40.0.1"));
       }},
      {"the route leaving the map ends it, used or not",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81")}, 60).errors.empty());
         r.cp.handle_peer_event("peerA", ev::IceLost{});
         r.pass(1, {ip_of("10.20.30.81")});
         ASSERT_TRUE(r.in_tunnel("10.20.30.81"));
         r.m.serial = 2;
         std::erase_if(r.m.routes, [](const auto& route) { return route.network_name == "svc"; });
         r.cp.apply_map(r.m);
         r.pass(1, {ip_of("10.20.30.81")});
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
       }},
      {"the route leaving the selection ends it, used or not",
       [](Rig& r) {
         ASSERT_TRUE(r.answer({ip_of("10.20.30.81")}, 60).errors.empty());
         r.pass(1, {ip_of("10.20.30.81")});
         ASSERT_TRUE(r.cp.apply_selection(model::event::selection_op::Deselect{{"svc"}}));
         r.pass(1, {ip_of("10.20.30.81")});
         EXPECT_FALSE(r.in_tunnel("10.20.30.81"));
       }},
      {"a name answered round-robin fills no more than its router's share, used or not",
       [](Rig& r) {
         // Two routers in the map: each may hold half the total.
         const std::size_t share = ControlPlane::kMaxResolvedTotal / 2;
         std::vector<stun::IpAddress> all;
         std::size_t withheld = 0;
         for (std::size_t round = 0; round * 64 < share + 128; ++round) {
           std::vector<stun::IpAddress> ips;
           for (std::size_t j = 0; j < 64; ++j) {
             const auto n = round * 64 + j;
             ips.push_back(stun::IpAddress::v4({10, 60, std::uint8_t(n / 250), std::uint8_t(n % 250 + 1)}));
           }
           all.insert(all.end(), ips.begin(), ips.end());
           const auto out = r.answer(ips, 86400);
           withheld += last<cmd::ResolverCommitted>(out)->withheld.size();
         }
         std::sort(all.begin(), all.end());
         r.pass(1, all);
         EXPECT_EQ(r.cp.resolved_store().address_count(), share);
         EXPECT_EQ(withheld, 128u);
         EXPECT_EQ(r.cp.netmap().resolved_global_routes.size(), share);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = make();
    Rig rig{now_, *cp, domain_map(1)};
    cp->apply_map(rig.m);
    up(*cp, "peerA");
    up(*cp, "peerB");
    c.run(rig);
  }
}

}  // namespace
}  // namespace orvane::virarov::control
