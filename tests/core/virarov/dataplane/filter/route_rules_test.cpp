// Traffic a peer sends through a network this device routes for it (a route or an exit node):
// delivered as the routed-traffic rules allow, answered by hosts there, everything else dropped.
#include "core/virarov/dataplane/filter/route_rules.h"

#include <gtest/gtest.h>

#include "core/virarov/dataplane/filter/policy_filter.h"
#include "tests/core/virarov/dataplane/support/packets.h"

namespace orvane::virarov::dataplane::policy_filter {
namespace {

namespace pk = test::packets;
namespace nm = mgmt_client::network_map;
using namespace std::chrono_literals;

constexpr auto kOut = Direction::Egress;
constexpr auto kIn = Direction::Ingress;
constexpr auto kPass = Verdict::Pass;
constexpr auto kDrop = Verdict::Drop;
constexpr const char* kThisDevice = "100.64.0.1";
constexpr const char* kPeerB = "100.64.0.2";
constexpr const char* kPeerA = "100.64.0.3";
constexpr const char* kHost = "198.18.77.5";  // inside the served network

// Builds one routed-traffic rule. The defaults match any protocol and allow, so a case spells out
// only what narrows or refuses. The second field of protocol and verdict is 0 here; cases with a
// kind of Other fill both fields in themselves.
nm::RouteFirewallRule rule(std::vector<std::string> sources, std::string destination,
                           nm::Protocol::Kind protocol = nm::Protocol::Kind::Any,
                           nm::PortMatch ports = {}, bool allow = true) {
  nm::RouteFirewallRule r;
  r.source_prefixes = std::move(sources);
  r.route_prefix = std::move(destination);
  r.protocol = {protocol, 0};
  r.port_match = ports;
  r.verdict = {allow ? nm::Verdict::Kind::Allow : nm::Verdict::Kind::Deny, 0};
  return r;
}
// A single port is stored with both bounds equal: port(25) gives 25 to 25.
nm::PortMatch port(std::uint32_t p) { return {nm::PortMatch::Kind::Port, p, p}; }

// This device (100.64.0.1) routes 198.18.77.0/24: A may reach all of it but port 25; B only
// TCP 80. Its own inbound policy allows nothing, which must not matter for routed traffic.
struct RoutedFixture : ::testing::Test {
  // The policy gets a local address and no rules. The allow rule for A stands before the refusal
  // of port 25 from any source, so a first-match reading would let A's mail port through; the
  // cases below expect the refusal to win regardless of order.
  RoutedFixture() {
    model::netmap::CompiledPolicy p;
    p.local_address = pk::ip(kThisDevice);
    filter.policy = p;
    filter.peer_addresses = PrefixMap{{"A", {"100.64.0.3/32"}}, {"B", {"100.64.0.2/32"}}};
    filter.route_rules = compile_route_rules({
        rule({"100.64.0.3/32"}, "198.18.77.0/24"),
        rule({"0.0.0.0/0"}, "198.18.77.0/24", nm::Protocol::Kind::Tcp, port(25), false),
        rule({"100.64.0.2/32"}, "198.18.77.0/24", nm::Protocol::Kind::Tcp, port(80)),
    });
  }
  // The peer name says whose tunnel the packet belongs to, apart from the source address inside
  // it, so a test can make the two disagree.
  Verdict check(std::string_view peer, const pk::Bytes& p, Direction d) {
    return filter.check(peer, p, d, now);
  }
  PolicyFilter filter;
  // Each check in a test sees this same instant, so no verdict here depends on a flow growing old.
  Instant now = Instant{} + 1h;
};

// The cases run in order against one filter, so a flow opened by an earlier case still exists in
// later ones.
TEST_F(RoutedFixture, PeersReachServedNetworksAsTheRulesAllow) {
  struct Case {
    const char* name;
    const char* peer;
    pk::Bytes packet;
    Verdict verdict;
  };
  // Source ports keep the drop cases clear of flows opened before them. A's SYN from port 1000 to
  // port 22 opens a flow, so the lone ACK to port 22 comes from 1004; from 1000 it could be taken
  // for part of that connection. In the same way B's flow to port 80 uses 1000 and the packet in
  // B's name uses 1003.
  const Case cases[] = {
      {"A, TCP 22", "A", pk::tcp(kPeerA, 1000, kHost, 22, 1, 0, pk::kSyn), kPass},
      {"A, UDP", "A", pk::udp(kPeerA, 1000, kHost, 53), kPass},
      {"A, echo", "A", pk::echo(kPeerA, kHost, false, 7, 1), kPass},
      {"A, TCP 25: a refusal wins", "A", pk::tcp(kPeerA, 1001, kHost, 25, 1, 0, pk::kSyn), kDrop},
      {"B, TCP 80", "B", pk::tcp(kPeerB, 1000, kHost, 80, 1, 0, pk::kSyn), kPass},
      {"B, TCP 22", "B", pk::tcp(kPeerB, 1000, kHost, 22, 1, 0, pk::kSyn), kDrop},
      {"B, UDP 80", "B", pk::udp(kPeerB, 1000, kHost, 80), kDrop},
      {"not a served network", "A", pk::tcp(kPeerA, 1002, "198.18.78.5", 22, 1, 0, pk::kSyn),
       kDrop},
      {"A in B's name", "A", pk::tcp(kPeerB, 1003, kHost, 80, 1, 0, pk::kSyn), kDrop},
      {"a peer not in the map", "C", pk::tcp("100.64.0.9", 1, kHost, 22, 1, 0, pk::kSyn), kDrop},
      {"a mid-connection segment opens nothing", "A",
       pk::tcp(kPeerA, 1004, kHost, 22, 5, 5, pk::kAck), kDrop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.peer, c.packet, kIn), c.verdict);
  }
}

// Packets that leave for the peer pass only as part of a flow the peer opened, so each answer
// below repeats the addresses and ports of an earlier inbound packet, swapped.
TEST_F(RoutedFixture, HostsThereOnlyAnswer) {
  // A's SYN opens the flow the next steps rely on, hence the assertion. The numbers follow a real
  // handshake: SYN 100 is acknowledged as 101, and the host's 900 as 901.
  ASSERT_EQ(check("A", pk::tcp(kPeerA, 4000, kHost, 22, 100, 0, pk::kSyn), kIn), kPass);
  EXPECT_EQ(check("A", pk::tcp(kHost, 22, kPeerA, 4000, 900, 101, pk::kSyn | pk::kAck), kOut),
            kPass);
  EXPECT_EQ(check("A", pk::tcp(kPeerA, 4000, kHost, 22, 101, 901, pk::kAck), kIn), kPass);
  // Looked up before the echo below adds a second flow, while slot 0 can only hold the TCP
  // connection. All three handshake segments must have been seen for it to be established.
  EXPECT_EQ(filter.flows[0].state, FlowState::TcpEstablished);
  // The reply must carry the request's 9 and 3 to count as its answer.
  ASSERT_EQ(check("A", pk::echo(kPeerA, kHost, false, 9, 3), kIn), kPass);
  EXPECT_EQ(check("A", pk::echo(kHost, kPeerA, true, 9, 3), kOut), kPass);

  // Nothing starts from the served network, even what the peer's rules would let in.
  EXPECT_EQ(check("A", pk::tcp(kHost, 5000, kPeerA, 22, 1, 0, pk::kSyn), kOut), kDrop);
  EXPECT_EQ(check("A", pk::udp(kHost, 5000, kPeerA, 53), kOut), kDrop);
  // This is a request, not a reply, and its 4 differs from the 9 of the echo above, so it matches
  // no flow.
  EXPECT_EQ(check("A", pk::echo(kHost, kPeerA, false, 4, 1), kOut), kDrop);
  // An address of no served network cannot answer in the host's place.
  EXPECT_EQ(check("A", pk::tcp("198.18.78.5", 22, kPeerA, 4000, 900, 101, pk::kAck), kOut), kDrop);
}

TEST_F(RoutedFixture, RulesThatNoLongerAllowAFlowRevokeIt) {
  // Both flows open under the fixture's rules and stop after the SYN, so the hosts' answers are
  // still due when the rules change.
  ASSERT_EQ(check("A", pk::tcp(kPeerA, 4000, kHost, 22, 100, 0, pk::kSyn), kIn), kPass);
  ASSERT_EQ(check("B", pk::tcp(kPeerB, 4000, kHost, 80, 100, 0, pk::kSyn), kIn), kPass);
  // A new map keeps B's rule only.
  filter.route_rules =
      compile_route_rules({rule({"100.64.0.2/32"}, "198.18.77.0/24", nm::Protocol::Kind::Tcp,
                                port(80))});
  // The recheck takes no rules as an argument, so the new ones must already be in
  // filter.route_rules when it runs.
  filter.recheck_routed_flows();
  // The same answer passes in the test above while A's rule stands; here the flow behind it has
  // been revoked. B's answer still passes, although its flow was opened under the earlier rule
  // set.
  EXPECT_EQ(check("A", pk::tcp(kHost, 22, kPeerA, 4000, 900, 101, pk::kSyn | pk::kAck), kOut),
            kDrop);
  EXPECT_EQ(check("B", pk::tcp(kHost, 80, kPeerB, 4000, 900, 101, pk::kSyn | pk::kAck), kOut),
            kPass);
  // New traffic from A is refused too: the remaining rule names only B as a source.
  EXPECT_EQ(check("A", pk::udp(kPeerA, 1000, kHost, 53), kIn), kDrop);
}

TEST_F(RoutedFixture, AnExitNodeForwardsAnywhereButToPeersAndItself) {
  filter.route_rules = compile_route_rules({rule({"100.64.0.0/16"}, "0.0.0.0/0")});
  EXPECT_EQ(check("A", pk::tcp(kPeerA, 1000, "8.8.8.8", 443, 1, 0, pk::kSyn), kIn), kPass);
  EXPECT_EQ(check("A", pk::udp(kPeerA, 1000, "8.8.8.8", 53), kIn), kPass);
  // B's own address goes to B, not through this device; our own address obeys our policy.
  EXPECT_EQ(check("A", pk::udp(kPeerA, 1000, kPeerB, 53), kIn), kDrop);
  // The fixture's policy has no inbound rule, so a packet to our own address finds nothing that
  // accepts it.
  EXPECT_EQ(check("A", pk::udp(kPeerA, 1000, kThisDevice, 53), kIn), kDrop);
  // The question is about the address alone, without peer, protocol or port, and its answers agree
  // with the verdicts above.
  EXPECT_TRUE(filter.serves(pk::ip("8.8.8.8")));
  EXPECT_FALSE(filter.serves(pk::ip(kPeerB)));
  EXPECT_FALSE(filter.serves(pk::ip(kThisDevice)));
  // A blocked filter serves nothing.
  filter.block();
  EXPECT_FALSE(filter.serves(pk::ip("8.8.8.8")));
}

// Each case compiles one rule alone and asks about one packet, so nothing but that rule can decide
// the result.
TEST(RouteRules, WhatCannotBeEnforcedAsWrittenAllowsNothing) {
  // The source port is fixed at 1000, because the rules' ports are matched against the destination
  // port. The argument order differs from the field order of PolicyTuple.
  const auto tuple = [](const char* src, const char* dst, std::uint8_t protocol,
                        std::uint16_t dport) {
    return model::netmap::PolicyTuple{1000, dport, pk::ip(src), pk::ip(dst), protocol};
  };
  auto dns = rule({"100.64.0.0/16"}, "198.18.1.0/24");
  dns.is_dns_route = true;
  auto unknown_protocol = rule({"100.64.0.0/16"}, "198.18.2.0/24");
  unknown_protocol.protocol = {nm::Protocol::Kind::Other, 99};
  // Copied after the unknown protocol is set, so this rule has both a protocol and a verdict that
  // cannot be read.
  auto unknown_refusal = unknown_protocol;
  unknown_refusal.route_prefix = "198.18.3.0/24";
  unknown_refusal.verdict = {nm::Verdict::Kind::Other, 7};
  auto gre = rule({"100.64.0.0/16"}, "198.18.4.0/24", nm::Protocol::Kind::Custom);
  // A custom protocol is compared by this number: the tuple with 47 is allowed and the one with 6
  // is not.
  gre.ip_protocol_number = 47;
  struct Case {
    const char* name;
    nm::RouteFirewallRule rule;
    model::netmap::PolicyTuple tuple;
    bool allowed;
  };
  // Range bounds are inclusive, so 5010 falls within 5000 to 5010, while 5010 to 5000 holds no
  // port, not even 5005. A /40 is longer than an IPv4 address. An ICMP rule covers protocol 58 as
  // well as 1, but one that also names a port allows nothing.
  const Case cases[] = {
      {"domain route", dns, tuple(kPeerA, "198.18.1.1", 6, 80), false},
      {"bad destination", rule({kPeerA}, "198.18.5.0/40"), tuple(kPeerA, "198.18.5.1", 6, 80),
       false},
      {"no usable source", rule({"nonsense"}, "198.18.6.0/24"), tuple(kPeerA, "198.18.6.1", 6, 80),
       false},
      {"port on ICMP", rule({"100.64.0.0/16"}, "198.18.7.0/24", nm::Protocol::Kind::Icmp, port(8)),
       tuple(kPeerA, "198.18.7.1", 1, 0), false},
      {"port 0", rule({"100.64.0.0/16"}, "198.18.8.0/24", nm::Protocol::Kind::Tcp, port(0)),
       tuple(kPeerA, "198.18.8.1", 6, 80), false},
      {"port range",
       rule({"100.64.0.0/16"}, "198.18.9.0/24", nm::Protocol::Kind::Udp,
            {nm::PortMatch::Kind::Range, 5000, 5010}),
       tuple(kPeerA, "198.18.9.1", 17, 5010), true},
      {"inverted range",
       rule({"100.64.0.0/16"}, "198.18.9.0/24", nm::Protocol::Kind::Udp,
            {nm::PortMatch::Kind::Range, 5010, 5000}),
       tuple(kPeerA, "198.18.9.1", 17, 5005), false},
      {"unknown protocol", unknown_protocol, tuple(kPeerA, "198.18.2.1", 6, 80), false},
      {"custom protocol", gre, tuple(kPeerA, "198.18.4.1", 47, 0), true},
      {"custom protocol, other traffic", gre, tuple(kPeerA, "198.18.4.1", 6, 80), false},
      {"ICMP rule, ICMPv6 traffic", rule({"fd00::/8"}, "fd01::/64", nm::Protocol::Kind::Icmp),
       tuple("fd00::3", "fd01::1", 58, 0), true},
      {"source outside", rule({"100.64.0.2/32"}, "198.18.10.0/24"),
       tuple(kPeerA, "198.18.10.1", 6, 80), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_allows(compile_route_rules({c.rule}), c.tuple), c.allowed);
  }
  // A refusal whose verdict or protocol cannot be read refuses everything it names.
  const auto rules = compile_route_rules({rule({"100.64.0.0/16"}, "198.18.3.0/24"), unknown_refusal});
  // The first rule alone would allow this UDP packet. The refusal's unknown protocol is taken to
  // cover UDP too, and it wins.
  EXPECT_FALSE(route_allows(rules, tuple(kPeerA, "198.18.3.1", 17, 53)));
  // A network stays named even when everything to it is refused.
  EXPECT_TRUE(names_network(rules, pk::ip("198.18.3.1")));
}

}  // namespace
}  // namespace orvane::virarov::dataplane::policy_filter
