/*
 * Checks how control-plane input becomes tunnel state, from parsing prefixes, domain patterns and
 * DNS groups up to the assembled tunnel configuration. The map tests build a MapInput with
 * base_map, feed it to apply_network_map and inspect the NetmapState it leaves behind;
 * assemble_tunnel_config then reads that same state. Within a test the state, store or diagnostic
 * cell carries over from step to step, so serials, expiry times and expected deltas depend on the
 * steps before them. The last tests cover the reference-counted store of resolved addresses and a
 * diagnostic cell driven by injected clocks.
 */
#include <gtest/gtest.h>

#include "core/virarov/control/control_diag_cell.h"
#include "core/virarov/control/dns_settings.h"
#include "core/virarov/control/domain_match.h"
#include "core/virarov/control/netmap_state.h"
#include "core/virarov/control/prefix.h"
#include "core/virarov/control/resolved_route_store.h"

namespace orvane::virarov::control {
namespace {

// Dereferences the parse result unchecked, so pass valid address literals only.
stun::IpAddress ip(const char* t) { return *stun::IpAddress::parse(t); }

TEST(PrefixTest, ParseAndCanonicalForms) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"10.0.0.1/24", "10.0.0.0/24"},     {"10.0.0.1/+24", "10.0.0.0/24"},
      {"10.0.0.1/024", "10.0.0.0/24"},    {"::/0", "::/0"},
      {"192.168.1.77/24", "192.168.1.0/24"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.5/32", "10.0.0.5/32"},     {"2001:db8:0:0:0:0:0:1/64", "2001:db8::/64"},
      {"10.1.2.3/8", "10.0.0.0/8"},       {"10.0.0.1/33", std::nullopt},
      {"10.0.0.1/", std::nullopt},        {"10.0.0.1/+", std::nullopt},
      {"10.0.0.1/-1", std::nullopt},      {"10.0.0.1/256", std::nullopt},
      {"10.0.0.1", std::nullopt},         {"10.0.0.1 /24", std::nullopt},
      {"fe80::1/129", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(canonical_prefix(tc.text), tc.canonical) << tc.text;
  // The leading zero does not switch to octal, which would give 20.
  EXPECT_EQ(parse_cidr("10.0.0.1/024")->length, 24);
}

TEST(DomainMatchTest, NormalisePatternsAndBestMatch) {
  using namespace domain_match;
  // Case, surrounding blanks and any run of trailing dots must not matter, or the same domain
  // would compare as different names.
  for (const char* t : {"Example.COM.", "  Example.COM.  ", "example.com.."}) {
    EXPECT_EQ(normalize(t), "example.com") << t;
  }
  // Non-ASCII labels are converted to their punycode form, so Unicode and ASCII spellings share
  // one key.
  EXPECT_EQ(normalize("Bücher.Example"), "xn--bcher-kva.example");
  // Nothing is left after trimming blanks and dots, so there is no name to return. The same goes
  // for a wildcard with no suffix, while a lone "*" is a valid pattern.
  EXPECT_EQ(normalize(" . "), std::nullopt);
  EXPECT_EQ(canonicalize_pattern("*."), std::nullopt);
  EXPECT_EQ(canonicalize_pattern("*"), "*");
  EXPECT_EQ(canonicalize_pattern(" *.A.Example.com. "), "*.a.example.com");

  // The wildcards overlap on purpose: x.a.example.com fits both, and the longer suffix has to win,
  // giving 2 and not 1. A wildcard also covers its own bare suffix, which is why example.com gives
  // 1.
  DomainMatcher<int> m({{pattern_from_canonical("*.example.com"), 1},
                        {pattern_from_canonical("*.a.example.com"), 2},
                        {pattern_from_canonical("b.example.com"), 3}});
  EXPECT_EQ(*m.best_match("example.com"), 1);
  EXPECT_EQ(*m.best_match("x.example.com"), 1);
  EXPECT_EQ(*m.best_match("x.a.example.com"), 2);
  EXPECT_EQ(*m.best_match("B.example.com."), 3);
  // The text ends in example.com, but not at a label boundary, so it must not match. No match is a
  // null pointer, so callers have to check before dereferencing.
  EXPECT_EQ(m.best_match("badexample.com"), nullptr);
  // The relation is strict: a name is not a subdomain of itself.
  EXPECT_FALSE(is_subdomain_of("a.b", "a.b"));
}

TEST(DnsSettingsTest, ValidationAndDerivedLists) {
  // Builds a group with one UDP name server. The port is 64 bits wide so that a value beyond the
  // 16-bit range, such as 70000, reaches validation instead of being truncated to 4464.
  auto group = [](std::vector<std::string> domains, std::string ip, std::uint64_t port = 53,
                  bool search = false) {
    model::netmap::NameServerGroupInput g;
    g.nameservers.push_back({model::netmap::NameServerProtocol::udp(), std::move(ip), port});
    g.domains = std::move(domains);
    g.use_search_domains = search;
    return g;
  };
  // An empty error means the input must be accepted. Port 0 passes, whereas 70000 does not.
  struct Case {
    std::vector<model::netmap::NameServerGroupInput> groups;
    std::optional<std::string> error;
  } cases[] = {
      {{group({"corp.example"}, "10.0.0.53", 70000)}, "DNS group has an invalid endpoint"},
      {{group({"corp.example"}, "10.0.0.53", 0)}, std::nullopt},
      {{group({"  "}, "10.0.0.53")}, "DNS group has an empty domain"},
      {{group({""}, "10.0.0.53")}, "DNS group has an empty domain"},
      {{group({}, "10.0.0.53")}, "non-primary DNS group has no domains"},
      {{group({"ok.example"}, "10.0.0.53"), group({"x"}, "not-an-ip")},
       "DNS group has an invalid endpoint"},
  };
  // One bad group fails the whole call: in the last case the valid ok.example group does not
  // rescue the one with the unparsable address.
  for (const auto& tc : cases) {
    model::netmap::DnsInput in;
    in.groups = tc.groups;
    const auto r = apply_dns(in, 3);
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
    } else {
      EXPECT_TRUE(r);
    }
  }

  model::netmap::DnsInput in;
  in.enabled = true;
  // Both groups name the same server and, after normalisation, the same search domain, so each
  // must appear once in the derived lists. The root domain "." is kept as a domain and not treated
  // as empty.
  in.groups = {group({"Example.COM.", "."}, "10.0.0.53", 53, true),
               group({"example.com"}, "10.0.0.53", 53, true)};
  auto tcp_only = group({"tcp.example"}, "10.0.0.54");
  tcp_only.nameservers[0].protocol = model::netmap::NameServerProtocol::other(2);
  in.groups.push_back(tcp_only);
  // A catch-all group may have no domains, unlike the plain group rejected above.
  auto catch_all = group({}, "10.0.0.55");
  catch_all.catch_all = true;
  in.groups.push_back(catch_all);
  // Four records shrink to one: the second entry for a.corp.example loses to the first, "bad" does
  // not parse, and the IPv6 entry is not kept. Unusable records are skipped silently, whereas an
  // unusable name server fails the call.
  in.zones = {model::netmap::CustomZoneInput{"  Corp.Example.. ",
                                             {{"a.corp.example", "10.1.1.1", 1},
                                              {"a.corp.example", "10.1.1.2", 1},
                                              {"b.corp.example", "bad", 1},
                                              {"c.corp.example", "::1", 28}}}};
  const auto r = apply_dns(in, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nameservers, (std::vector{ip("10.0.0.53"), ip("10.0.0.55")}));
  EXPECT_EQ(r->search_domains, (std::vector<std::string>{"example.com", "."}));
  EXPECT_EQ(r->groups.size(), 3u);  // the TCP-only group is dropped
  EXPECT_EQ(r->zones, (std::vector<std::string>{"corp.example"}));
  ASSERT_EQ(r->records.size(), 1u);
  EXPECT_EQ(r->records[0].second, ip("10.1.1.1"));
  // Absent DNS input is a success with DNS disabled, not an error.
  const auto none = apply_dns(std::nullopt, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  EXPECT_TRUE(none->groups.empty());
}

TEST(NetmapApplyTest, VirtualDnsAddressFromTheTunnelNetwork) {
  struct Case {
    const char* address;
    std::optional<const char*> vdns;
  } cases[] = {{"100.64.0.5/10", "100.127.255.254"}, {"10.0.0.1/30", "10.0.0.2"},
               {" 100.64.0.5 / 16 ", "100.64.255.254"}, {"100.64.0.5/+16", "100.64.255.254"},
               {"1.2.3.4/0", "255.255.255.254"},     {"10.0.0.1/31", std::nullopt},
               {"10.0.0.1", std::nullopt},           {"fd00::1/64", std::nullopt}};
  for (const auto& tc : cases) {
    const auto v = virtual_dns_address(tc.address);
    if (tc.vdns) {
      ASSERT_TRUE(v) << tc.address;
      EXPECT_EQ(*v, ip(*tc.vdns));
    } else {
      EXPECT_FALSE(v) << tc.address;
    }
  }
}

model::netmap::MapInput base_map(std::uint64_t serial, const char* address = "100.64.0.5/10") {
  model::netmap::MapInput m;
  m.serial = serial;
  m.local_peer = model::netmap::LocalPeerInput{address, "", "me.corp.example", false, false};
  m.no_firewall_rules = true;
  m.peers = {model::netmap::RemotePeerInput{"peerA",
                                            {"100.64.0.7/32", "10.1.0.0/16"},
                                            "a.corp.example",
                                            "1.0",
                                            model::platform::PeerManagementPresence::Online}};
  m.routes = {model::netmap::RouteInput{"r1", "10.1.2.3/8", "peerA", "net1", {}, 0, 100}};
  return m;
}

TEST(NetmapApplyTest, StagesCommitIndependentlyAndAStaleMapChangesNothing) {
  NetmapState s;
  auto r = apply_network_map(s, base_map(0));
  EXPECT_FALSE(r.stale);
  EXPECT_EQ(r.changes.size(), 1u);
  // Pins the exact number of markers for a full apply, so adding or dropping a marker means
  // updating this count.
  EXPECT_EQ(r.markers.size(), 17u);
  EXPECT_EQ(s.routes[0].prefix, "10.0.0.0/8");
  // Two layers: the outer one says a policy was computed, the inner one whether that succeeded.
  EXPECT_TRUE(s.policy && s.policy->has_value());

  // Same serial: applied again, no peer changes; a reordered prefix list is no change, a new
  // name or presence is refreshed in place, a new agent release is an update.
  auto again = base_map(0);
  again.peers[0].allowed_prefixes = {"10.1.0.0/16", "100.64.0.7/32"};
  again.peers[0].fqdn = "renamed.corp.example";
  r = apply_network_map(s, again);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(s.tracked_peers.at("peerA").fqdn, "renamed.corp.example");
  again.peers[0].agent_release = "2.0";
  r = apply_network_map(s, again);
  // The rename was already stored by the previous apply, so the release is the sole difference
  // left to report.
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PeerUpdated>(r.changes[0]));

  // Invalid DNS keeps the previous DNS but commits routes, peers and the serial.
  auto bad = base_map(7);
  bad.dns =
      model::netmap::DnsInput{{model::netmap::NameServerGroupInput{
                                  {{model::netmap::NameServerProtocol::udp(), "x", 53}}, {"a"}}},
                              {},
                              true};
  bad.routes.push_back(model::netmap::RouteInput{"r2", "10.2.0.0/16", "peerA", "net2"});
  r = apply_network_map(s, bad);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].stage, ApplyStage::Dns);
  EXPECT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.network_serial, 7u);
  // Still the disabled DNS from the earlier maps, which carried no DNS input.
  EXPECT_FALSE(s.applied_dns->enabled);

  // A route without prefix and domains rejects the whole list.
  auto empty_route = base_map(8);
  // This map holds r1 and r3 while the state holds r1 and r2 from serial 7. A count of 2
  // afterwards therefore means the old list survived; keeping just the valid r1 would give 1.
  empty_route.routes.push_back(model::netmap::RouteInput{"r3", "", "peerA", "", {}, 3});
  r = apply_network_map(s, empty_route);
  EXPECT_EQ(r.errors[0].message, "route r3 has empty network and domains");
  EXPECT_EQ(s.routes.size(), 2u);

  // Stale with another address: nothing at all changes.
  const auto before_local = s.local_config;
  const auto before_vdns = s.vdns_address;
  r = apply_network_map(s, base_map(5, "100.80.0.9/16"));
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(s.local_config, before_local);
  EXPECT_EQ(s.vdns_address, before_vdns);
  EXPECT_EQ(s.network_serial, 8u);

  auto gone = base_map(9);
  // The peer list from base_map still contains peerA; the flag overrides it and every tracked peer
  // is removed.
  gone.no_other_peers = true;
  r = apply_network_map(s, gone);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PeerRemoved>(r.changes[0]));
  EXPECT_TRUE(s.tracked_peers.empty());

  // Without a local peer the policy stage records an error, even when the map says there are no
  // firewall rules.
  NetmapState fresh;
  model::netmap::MapInput no_local;
  no_local.no_firewall_rules = true;
  apply_network_map(fresh, no_local);
  EXPECT_EQ(fresh.policy->error(), model::netmap::PolicyError::LocalAddress);
}

TEST(NetmapApplyTest, DuplicatePeerKeyGivesOneChangeFromItsLastEntry) {
  NetmapState s;
  auto m = base_map(1);
  // The two entries share a key but differ in prefixes, so the reported change and the tracked
  // peer must both come from the later one.
  m.peers.push_back(m.peers[0]);
  m.peers.back().allowed_prefixes = {"100.64.0.99/32"};
  const auto r = apply_network_map(s, m);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(std::get<PeerAdded>(r.changes[0]).peer.allowed_prefixes,
            std::vector<std::string>{"100.64.0.99/32"});
  EXPECT_EQ(s.tracked_peers.at("peerA").allowed_prefixes,
            std::vector<std::string>{"100.64.0.99/32"});
}

TEST(TunnelConfigTest, RoutesDnsAndMatchDomains) {
  NetmapState s;
  s.local_peer_id = "me";
  s.exit_node_routing_enabled = true;
  auto m = base_map(1);
  m.routes.push_back(model::netmap::RouteInput{"r1b", "10.0.0.0/8", "peerB", "net1", {}, 0, 100});
  m.routes.push_back(model::netmap::RouteInput{"exit", "0.0.0.0/0", "peerA", "exit"});
  m.routes.push_back(model::netmap::RouteInput{"exit6", "::/0", "peerA", "exit6"});
  m.dns = model::netmap::DnsInput{{model::netmap::NameServerGroupInput{
                                      {{model::netmap::NameServerProtocol::udp(), "10.0.0.53", 53}},
                                      {"*.svc.example", "corp.example"},
                                      false,
                                      true}},
                                  {},
                                  true};
  apply_network_map(s, m);
  const auto c = assemble_tunnel_config(s);
  EXPECT_EQ(c.address, "100.64.0.5/10");
  EXPECT_EQ(c.mtu, 1280u);
  EXPECT_EQ(c.dns, std::vector{ip("100.127.255.254")});
  // Map routes come first in map order, then the tunnel's own network, then the host route for
  // virtual DNS.
  EXPECT_EQ(c.routes, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0", "::/0",
                                                 "100.64.0.0/10", "100.127.255.254/32"}));
  // The wildcard prefix is stripped and the result is sorted, so corp.example precedes svc.example
  // despite the input order.
  EXPECT_EQ(c.match_domains, (std::vector<std::string>{"corp.example", "svc.example"}));
  EXPECT_TRUE(c.resolved_routes.empty());

  // Answers' routes are in the routes and marked as such, unless the map or the tunnel's own
  // networks give the same route.
  s.resolved_global_routes = {"10.0.0.0/8", "100.127.255.254/32", "192.0.2.1/32", "192.0.2.2/32"};
  const auto answered = assemble_tunnel_config(s);
  EXPECT_EQ(answered.routes,
            (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0", "::/0", "100.127.255.254/32",
                                      "192.0.2.1/32", "192.0.2.2/32", "100.64.0.0/10"}));
  EXPECT_EQ(answered.resolved_routes, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2/32"}));

  // Deselecting drops the map's routes, including both default routes, but leaves resolved routes
  // and the tunnel's own networks.
  s.selector.deselect_all();
  s.resolved_global_routes = {"192.0.2.1/32"};
  const auto off = assemble_tunnel_config(s);
  EXPECT_EQ(off.routes, (std::vector<std::string>{"192.0.2.1/32", "100.64.0.0/10",
                                                   "100.127.255.254/32"}));

  // Without virtual DNS the device's own DNS server goes first.
  NetmapState plain;
  // An IPv6 tunnel address yields no virtual DNS address, which forces the fallback to real
  // servers.
  auto p = base_map(1, "fd00::5/64");
  p.local_peer->dns = "10.0.0.99";
  p.dns = model::netmap::DnsInput{
      {model::netmap::NameServerGroupInput{
          {{model::netmap::NameServerProtocol::udp(), "10.0.0.53", 53}}, {}, true}},
      {},
      true};
  apply_network_map(plain, p);
  const auto pc = assemble_tunnel_config(plain);
  EXPECT_EQ(pc.dns, (std::vector{ip("10.0.0.99"), ip("10.0.0.53")}));
  EXPECT_TRUE(pc.match_domains.empty());
}

TEST(ResolvedRouteStoreTest, ReferenceCountsAcrossDomainsAndPersistence) {
  ResolvedRouteStore store;
  auto d = store.resolve("a.example", "p1", {ip("10.0.0.10"), ip("10.0.0.2"), ip("10.0.0.2")});
  EXPECT_EQ(d.added, (std::vector{ip("10.0.0.2"), ip("10.0.0.10")}));
  d = store.resolve("b.example", "p1", {ip("10.0.0.2")});
  EXPECT_TRUE(d.added.empty());
  EXPECT_EQ(store.peer_route_snapshot().at("p1"),
            (std::vector<std::string>{"10.0.0.2/32", "10.0.0.10/32"}));
  d = store.withdraw_domain("a.example");
  EXPECT_EQ(d.removed, std::vector{ip("10.0.0.10")});
  // Moving a domain to another owner adds and removes no address, so the delta is empty. The
  // change shows only in the per-peer snapshot, where p1 vanishes once it owns nothing.
  d = store.resolve("b.example", "p2", {ip("10.0.0.2")});
  EXPECT_EQ(d, RouteDelta{});
  EXPECT_FALSE(store.peer_route_snapshot().contains("p1"));
  // A later answer adds to what the name holds, whatever it leaves out.
  d = store.resolve("b.example", "p2", {ip("10.0.0.3")});
  EXPECT_TRUE(d.removed.empty());
  EXPECT_EQ(store.domain_resolved_ips().at("b.example"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  // An empty answer withdraws nothing; the addresses stay until the domain is withdrawn.
  d = store.resolve("b.example", "p2", {});
  EXPECT_TRUE(d.removed.empty());
  d = store.withdraw_domain("b.example");
  EXPECT_EQ(d.removed, (std::vector{ip("10.0.0.2"), ip("10.0.0.3")}));
  EXPECT_EQ(store.withdraw_domain("nope"), RouteDelta{});
}

// An address two domains of one owner hold counts once against the owner, lives until both
// answers have run out, and is the last to go when the owner is trimmed if it lives longest.
TEST(ResolvedRouteStoreTest, SharedAddressesCountOnceExpireLastAndTrimLast) {
  ResolvedRouteStore store;
  // Builds the admission terms for one answer; the default limit of 100 is far above what this
  // test stores, so it never interferes unless overridden.
  const auto at = [](std::uint64_t expires_at, std::size_t owner_limit = 100) {
    return ResolveAdmission{expires_at, 0, owner_limit};
  };
  store.resolve("a.example", "p1", {ip("10.0.0.1"), ip("10.0.0.2")}, at(100));
  store.resolve("b.example", "p1", {ip("10.0.0.2"), ip("10.0.0.3")}, at(200));
  EXPECT_EQ(store.owner_address_count("p1"), 3u);
  // Full: a new address is refused, one the owner already holds is taken.
  auto d = store.resolve("c.example", "p1", {ip("10.0.0.4"), ip("10.0.0.1")}, at(300, 3));
  EXPECT_TRUE(d.added.empty());
  EXPECT_EQ(store.domain_resolved_ips().at("c.example"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(store.next_expiry(), 100u);
  // Expiry is inclusive: an answer valid until 100 is gone at 100. Domain a stays listed with an
  // empty address list.
  d = store.expire(100);
  EXPECT_TRUE(d.removed.empty());  // 10.0.0.1 lives on in c, 10.0.0.2 in b
  EXPECT_EQ(store.domain_resolved_ips().at("a.example"), std::vector<std::string>{});
  d = store.trim_owner("p1", 1);
  EXPECT_EQ(d.removed, (std::vector{ip("10.0.0.2"), ip("10.0.0.3")}));
  EXPECT_EQ(store.peer_route_snapshot().at("p1"), std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(store.expire(300).removed, std::vector{ip("10.0.0.1")});
  EXPECT_EQ(store.owner_address_count("p1"), 0u);
  EXPECT_EQ(store.next_expiry(), std::nullopt);
}

TEST(ControlDiagCellTest, FieldsAndElapsedTimes) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The first clock is captured by reference, so advancing now moves the cell's elapsed times
  // without sleeping. The second supplies the wall-clock milliseconds used for epoch stamps.
  control::ControlDiagCell cell([&] { return now; }, [] { return std::uint64_t{1234}; });
  auto d = cell.diagnostics();
  EXPECT_EQ(d.build.core_version, "0.1.0");
  EXPECT_FALSE(d.host_dns);
  EXPECT_FALSE(d.lazy_connection_enabled);
  cell.mark_connected_start();
  now += std::chrono::seconds(2);
  // A repeated start must not reset the uptime: 2 s before this call plus 3 s after give 5000 ms,
  // where a reset would give 3000.
  cell.mark_connected_start();
  now += std::chrono::seconds(3);
  EXPECT_EQ(cell.uptime_ms(), 5000u);
  cell.mark_signal_connected();
  // Marking the signal dead leaves the stream age in place; it reads 0 because the clock has not
  // moved since the connection was marked.
  cell.set_signal_state(model::platform::SignalState::Dead);
  d = cell.diagnostics();
  EXPECT_EQ(d.control_plane.signal_state, model::platform::SignalState::Dead);
  EXPECT_EQ(d.control_plane.stream_age_ms, 0u);
  // An empty resolver list does not create the host DNS section; recording a resolve attempt does.
  cell.set_host_dns_resolvers({});
  EXPECT_FALSE(cell.diagnostics().host_dns);
  cell.mark_host_resolve(true);
  d = cell.diagnostics();
  ASSERT_TRUE(d.host_dns);
  EXPECT_TRUE(d.host_dns->produced_no_addresses);
  EXPECT_EQ(d.host_dns->last_resolve_epoch_ms, 1234u);
  cell.set_tunnel("100.64.0.5/10", 1280);
  // Both the address and the MTU must become absent again, not linger as stale values.
  cell.clear_tunnel();
  d = cell.diagnostics();
  EXPECT_FALSE(d.connection.ip);
  EXPECT_FALSE(d.connection.mtu);
}

}  // namespace
}  // namespace orvane::virarov::control
