/*
 * Checks the plain values derived from a network map: which routes are switched on, what a
 * compiled policy compares equal to, and what a map input reveals when logged. The selector tests
 * run operations from a given start state and compare both the returned unknown ids and the state
 * left behind. The map tests build one sample with recognisable content, change a copy of it, and
 * then search the log forms for that content.
 */
#include <gtest/gtest.h>

#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/netmap/policy.h"
#include "core/virarov/model/netmap/route_selector.h"

namespace orvane::virarov::model::netmap {
namespace {

using Ids = std::vector<std::string>;
using Set = RouteSelector::IdSet;
using Unknown = std::optional<Ids>;

TEST(RouteSelectorTest, OperationsFollowTheSelectionRules) {
  const Set abc{"a", "b", "c"};
  // One operation on one start state. The ids in known are the routes that exist at the time of
  // the call, and unknown is the expected return value, where nullopt means that every requested
  // id was known.
  struct Case {
    const char* name;
    RouteSelector start;
    bool select;  // else deselect
    Ids ids;
    bool append;
    Set known;
    Unknown unknown;
    RouteSelector after;
  };
  // The state stores what is off, not what is on. In the first case a and x are selected out of
  // known {a, b, c}: x is reported back, a stays on, and {b, c} becomes the switched-off set.
  // Appending a when all is off and {a, b} is known leaves just b off. If no requested id is
  // known, the state stays as it was. Duplicates in the request are kept in the report, so x, x
  // comes back twice.
  const Case cases[] = {
      {"select replaces", {}, true, {"a", "x"}, false, abc, Ids{"x"},
       RouteSelector::from_parts({"b", "c"}, false)},
      {"all unknown changes nothing", RouteSelector::from_parts({"a"}, false), true, {"x", "y"},
       true, {"a"}, Ids{"x", "y"}, RouteSelector::from_parts({"a"}, false)},
      {"no routes known", {}, true, {"a"}, false, {}, Ids{"a"}, {}},
      {"append after deselect all starts from nothing",
       RouteSelector::from_parts({}, true), true, {"a"}, true, {"a", "b"}, std::nullopt,
       RouteSelector::from_parts({"b"}, false)},
      {"empty select switches off every known id", {}, true, {}, false, abc, std::nullopt,
       RouteSelector::from_parts(abc, false)},
      {"append adds", RouteSelector::from_parts({"a", "b"}, false), true, {"a"}, true, abc,
       std::nullopt, RouteSelector::from_parts({"b"}, false)},
      {"deselect while all off", RouteSelector::from_parts({}, true), false, {"a"}, false, abc,
       std::nullopt, RouteSelector::from_parts({}, true)},
      {"deselect reports unknown", {}, false, {"a", "x", "x"}, false, abc, Ids{"x", "x"},
       RouteSelector::from_parts({"a"}, false)},
  };
  for (const auto& c : cases) {
    // Works on a copy, because the operations change the selector in place and the table is const.
    RouteSelector selector = c.start;
    // The append flag has a meaning for selecting only; deselecting takes just the ids and the
    // known set.
    const Unknown unknown = c.select ? selector.select_routes(c.ids, c.append, c.known)
                                     : selector.deselect_routes(c.ids, c.known);
    EXPECT_EQ(unknown, c.unknown) << c.name;
    EXPECT_EQ(selector, c.after) << c.name;
  }
}

TEST(RouteSelectorTest, FromPartsDropsTheSetWhenAllAreOff) {
  // The id passed in is discarded because the flag already covers it. This gives the all-off state
  // one representation, so equality works without special cases.
  const RouteSelector all_off = RouteSelector::from_parts({"a"}, true);
  EXPECT_TRUE(all_off.deselected().empty());
  EXPECT_FALSE(all_off.is_selected("a"));
  // An id nobody has mentioned follows the flag: off while all are off, but on when only certain
  // ids are listed as off, as the check further down shows.
  EXPECT_FALSE(all_off.is_selected("later"));

  RouteSelector some = RouteSelector::from_parts({"secret-a"}, false);
  EXPECT_FALSE(some.is_selected("secret-a"));
  EXPECT_TRUE(some.is_selected("later"));
  EXPECT_EQ(log_form(some), "RouteSelector { deselected_count: 1, deselect_all: false }");
  // Must also clear the listed id, or the result would differ from all_off.
  some.deselect_all();
  EXPECT_EQ(some, all_off);
  some.select_all();
  EXPECT_EQ(some, RouteSelector{});

  EXPECT_EQ(SelectionRejected{2}.message(),
            "route selection referenced 2 unknown route id(s) and no known route id");
}

TEST(PolicyValuesTest, ErrorTextsAndResultEquality) {
  const std::pair<PolicyError, std::string_view> texts[] = {
      {PolicyError::MissingAuthority, "peer policy authority is absent"},
      {PolicyError::LocalAddress, "invalid policy local address"},
      {PolicyError::PeerAddress, "invalid policy peer address"},
      {PolicyError::UnsupportedRule, "unsupported policy rule variant"},
      {PolicyError::Port, "invalid policy port selector"},
      {PolicyError::TooLarge, "policy input exceeds compiler limits"},
      {PolicyError::InconsistentEmpty, "inconsistent explicit-empty policy"},
  };
  // The texts are compared in full, so rewording a message means changing this table too.
  for (const auto& [error, text] : texts) EXPECT_EQ(message(error), text);
  EXPECT_EQ(log_form(PolicyError::InconsistentEmpty), "InconsistentEmpty");

  const auto local = *stun::IpAddress::parse("100.64.0.5");
  const CompiledRule rule{RuleDirection::Inbound, RuleVerdict::Accept, RuleProtocol::Tcp,
                          PortRange{443, 443}, *stun::IpAddress::parse("100.64.0.7")};
  const PolicyResult policy = CompiledPolicy{{rule}, local};
  // Same rules, different local address: the address is part of what makes two policies the same.
  PolicyResult other_address = CompiledPolicy{{rule}, *stun::IpAddress::parse("100.64.0.6")};
  EXPECT_TRUE(same_policy_result(policy, CompiledPolicy{{rule}, local}));
  EXPECT_FALSE(same_policy_result(policy, other_address));
  EXPECT_FALSE(same_policy_result(policy, CompiledPolicy{{}, local}));
  // A policy and an error never match, and two errors match only if their codes are equal, as the
  // next checks show.
  EXPECT_FALSE(same_policy_result(policy, tl::unexpected(PolicyError::Port)));
  EXPECT_TRUE(same_policy_result(tl::unexpected(PolicyError::Port), tl::unexpected(PolicyError::Port)));
  EXPECT_FALSE(same_policy_result(tl::unexpected(PolicyError::Port),
                                  tl::unexpected(PolicyError::TooLarge)));
  EXPECT_EQ(log_form(*policy), "CompiledPolicy { rules: 1, local_family: V4 }");
}

// Fills nearly every section with one entry whose text contains a string the log test searches
// for. The counts in the expected form follow from this: one group, one zone, one route, one
// firewall rule and one peer.
MapInput sample_map() {
  MapInput map;
  map.serial = 42;
  map.local_peer = LocalPeerInput{"100.64.0.5/10", "100.64.0.53", "me.corp.example", true, false};
  map.peers = {{"peerKeySecretBase64=",
                {"100.64.0.7/32"},
                "peer.corp.example",
                "0.30.1",
                platform::PeerManagementPresence::Online}};
  map.routes = {{"route-secret", "198.18.0.0/15", "peerKeySecretBase64=", "net-secret",
                 {"*.corp.example"}, 1, 100, false, true}};
  map.dns = DnsInput{{{{{NameServerProtocol::udp(), "100.64.0.53", 53}},
                       {"corp.example"}, false, true}},
                     {{"zone.corp.example", {{"db", "100.64.0.9", 1}}}}, true};
  FirewallRule rule;
  rule.device_ip = "100.64.0.7";
  map.firewall_rules = {rule};
  return map;
}

TEST(MapInputTest, CopiesAreIndependentAndLogFormsHideContent) {
  MapInput original = sample_map();
  MapInput copy = original;
  EXPECT_EQ(copy, original);
  // The two changes reach different depths, a list inside a peer and a value inside the optional
  // DNS section, so a shallow copy of either would show up in the original.
  copy.peers[0].allowed_prefixes.push_back("198.18.0.0/15");
  copy.dns->groups[0].nameservers[0].protocol = NameServerProtocol::other(2);
  EXPECT_NE(copy, original);
  // Compares with a freshly built sample, because the copy can no longer serve as the reference.
  EXPECT_EQ(original, sample_map());

  // The nested records are checked on their own as well, since the map's form prints counts and
  // would hide a leak in theirs.
  const std::string forms[] = {log_form(original), log_form(*original.local_peer),
                               log_form(original.peers[0]), log_form(original.routes[0]),
                               log_form(original.dns->groups[0]), log_form(original.dns->zones[0])};
  EXPECT_EQ(forms[0],
            "MapInput { local_peer_present: true, serial: 42, dns: Some(DnsInput { "
            "groups_count: 1, zones_count: 1, enabled: true }), routes_count: 1, "
            "firewall_rules_count: 1, no_firewall_rules: false, route_firewall_rule_count: 0, "
            "no_route_firewall_rules: false, offline_peers_count: 0, peers_count: 1, "
            "no_other_peers: false }");
  for (const auto& form : forms) {
    // Both spellings are needed: the search is case-sensitive, the peer key contains "Secret" and
    // the route id "secret".
    for (std::string_view secret : {"Secret", "secret", "100.64", "198.18", "corp.example"}) {
      EXPECT_EQ(form.find(secret), std::string::npos) << form;
    }
  }
}

}  // namespace
}  // namespace orvane::virarov::model::netmap
