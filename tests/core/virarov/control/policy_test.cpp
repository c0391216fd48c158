/*
 * Checks how firewall rules are compiled into a policy and how that policy then judges packets.
 * Small builders make a rule or a packet tuple, compile_policy turns the rules and a local address
 * into a policy or an error, and the policy is queried in two ways: a scan through allows and a
 * lookup through PolicyIndex. Tables of hand-worked rows fix the expected errors, ports and
 * verdicts. A randomized run then holds the two query paths to the same verdict.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/virarov/control/policy_compiler.h"

namespace orvane::virarov::control {
namespace {

namespace nm = mgmt_client::network_map;

model::netmap::FirewallRule rule(std::string ip,
                                 nm::Direction::Kind dir = nm::Direction::Kind::Inbound,
                                 nm::Verdict::Kind verdict = nm::Verdict::Kind::Allow,
                                 nm::Protocol::Kind proto = nm::Protocol::Kind::Any,
                                 std::string port = "") {
  model::netmap::FirewallRule r;
  r.device_ip = std::move(ip);
  r.direction.kind = dir;
  r.verdict.kind = verdict;
  r.protocol.kind = proto;
  r.single_port = std::move(port);
  return r;
}

// The parse result is dereferenced unchecked, so pass only literals that parse.
stun::IpAddress parse_ip(const char* t) { return *stun::IpAddress::parse(t); }

// The tuple holds source port, destination port, source, destination, protocol. Inbound, the peer
// is the source, with a fixed port of 1000, and `port` is the local one that rules are compared
// with.
model::netmap::PolicyTuple inbound(const char* from, std::uint8_t proto = 6,
                                   std::uint16_t port = 443, const char* local = "100.64.0.5") {
  return model::netmap::PolicyTuple{1000, port, parse_ip(from), parse_ip(local), proto};
}

TEST(PolicyCompileTest, AuthorityLimitsAndLocalAddress) {
  // The flag says that an empty rule list is intended. No rules without it is an error, and so are
  // rules together with it; only an empty list with the flag set compiles, to a policy that
  // refuses the packet below.
  EXPECT_EQ(compile_policy({}, false, "100.64.0.5").error(),
            model::netmap::PolicyError::MissingAuthority);
  EXPECT_EQ(compile_policy({rule("0.0.0.0")}, true, "100.64.0.5").error(),
            model::netmap::PolicyError::InconsistentEmpty);
  const auto empty = compile_policy({}, true, "100.64.0.5/10");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(allows(*empty, inbound("100.64.0.7"), 0));

  std::vector<model::netmap::FirewallRule> many(kMaxPolicyRules, rule("0.0.0.0"));
  EXPECT_TRUE(compile_policy(many, false, "100.64.0.5"));
  many.push_back(rule("0.0.0.0"));
  EXPECT_EQ(compile_policy(many, false, "100.64.0.5").error(),
            model::netmap::PolicyError::TooLarge);

  // 4 MiB of rule text compiles, one byte more does not; the limit is checked before parsing.
  std::vector<model::netmap::FirewallRule> big(4, rule("0.0.0.0"));
  // Each rule then counts 7 bytes of address plus this id, a quarter of the limit: 1048569 + 7 =
  // 1048576, and four of them make exactly 4194304. One more byte in any rule crosses it.
  const std::size_t each = kMaxPolicyTextBytes / 4 - 7;  // "0.0.0.0" is 7 bytes
  for (auto& r : big) r.access_rule_id = std::string(each, 'x');
  EXPECT_TRUE(compile_policy(big, false, "100.64.0.5"));
  big[0].access_rule_id.push_back('x');
  EXPECT_EQ(compile_policy(big, false, "100.64.0.5").error(), model::netmap::PolicyError::TooLarge);

  // The rule list is empty and declared so, which leaves the local address as the only thing that
  // can fail. Refused are prefixes too long for the family (33, 129), a slash without digits,
  // stray spaces, and unspecified or multicast addresses.
  for (const char* bad : {"100.64.0.5/33", "0.0.0.0", "224.0.0.1", "ff02::1", "::",
                          "100.64.0.5 /10", "", "100.64.0.5/", "100.64.0.5/+", "fd00::1/129"}) {
    EXPECT_EQ(compile_policy({}, true, bad).error(), model::netmap::PolicyError::LocalAddress)
        << bad;
  }
  // The prefix is optional, and a leading plus sign in it is accepted.
  for (const char* good : {"100.64.0.5/10", "100.64.0.5", "100.64.0.5/+10", "fd00::1/64"}) {
    EXPECT_TRUE(compile_policy({}, true, good)) << good;
  }
}

TEST(PolicyCompileTest, RuleVariantsAndPorts) {
  using P = nm::Protocol::Kind;
  // A row expects either an error or a compiled rule. With no error, empty `ports` means the rule
  // must carry no port restriction.
  struct Case {
    model::netmap::FirewallRule rule;
    std::optional<model::netmap::PolicyError> error;
    std::optional<model::netmap::PortRange> ports;
  };
  // Takes the rule by value and keeps its single_port, so a row can set both port forms at once.
  auto with_match = [](model::netmap::FirewallRule r, nm::PortMatch::Kind k, std::uint32_t a,
                       std::uint32_t b) {
    r.port_match = nm::PortMatch{k, a, b};
    return r;
  };
  const auto in = nm::Direction::Kind::Inbound;
  const auto ok = nm::Verdict::Kind::Allow;
  // A single_port text wins over port_match: "53" with the range 0 to 80 gives 53 to 53. Numbers
  // too large must be refused, not cut down: 70000 kept to 16 bits would become the valid port
  // 4464. ICMP compiles only without a port.
  Case cases[] = {
      {rule("100.64.0.7", in, ok, P::Tcp, "443"), std::nullopt, model::netmap::PortRange{443, 443}},
      {rule("100.64.0.7", in, ok, P::Tcp, "+443"), std::nullopt,
       model::netmap::PortRange{443, 443}},
      {rule("100.64.0.7", in, ok, P::Icmp, "443"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Icmp, ""), std::nullopt, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "0"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "70000"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "+"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "-"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "8a"), model::netmap::PolicyError::Port, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Tcp, "99999999999"), model::netmap::PolicyError::Port,
       std::nullopt},
      {with_match(rule("100.64.0.7", in, ok, P::Udp), nm::PortMatch::Kind::Range, 1000, 999),
       model::netmap::PolicyError::Port, std::nullopt},
      {with_match(rule("100.64.0.7", in, ok, P::Udp), nm::PortMatch::Kind::Range, 1000, 2000),
       std::nullopt, model::netmap::PortRange{1000, 2000}},
      {with_match(rule("100.64.0.7", in, ok, P::Udp, "53"), nm::PortMatch::Kind::Port, 0, 0),
       std::nullopt, model::netmap::PortRange{53, 53}},
      {with_match(rule("100.64.0.7", in, ok, P::Udp, "53"), nm::PortMatch::Kind::Range, 0, 80),
       std::nullopt, model::netmap::PortRange{53, 53}},
      {rule("100.64.0.7 ", in, ok), model::netmap::PolicyError::PeerAddress, std::nullopt},
      {rule("100.64.0.7", nm::Direction::Kind::Other, ok),
       model::netmap::PolicyError::UnsupportedRule, std::nullopt},
      {rule("100.64.0.7", in, nm::Verdict::Kind::Other),
       model::netmap::PolicyError::UnsupportedRule, std::nullopt},
      {rule("100.64.0.7", in, ok, P::Custom), model::netmap::PolicyError::UnsupportedRule,
       std::nullopt},
      {rule("100.64.0.7", in, ok, P::Unknown), model::netmap::PolicyError::UnsupportedRule,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    const auto r = compile_policy({tc.rule}, false, "100.64.0.5");
    if (tc.error) {
      EXPECT_EQ(r.error(), *tc.error) << tc.rule.single_port;
    } else {
      ASSERT_TRUE(r) << tc.rule.single_port;
      EXPECT_EQ(r->rules[0].ports, tc.ports);
    }
  }
}

TEST(PolicyAllowsTest, PeerPassBeatsWildcardAndDropWinsWithinAPass) {
  using V = nm::Verdict::Kind;
  using D = nm::Direction::Kind;
  using P = nm::Protocol::Kind;
  struct Case {
    std::vector<model::netmap::FirewallRule> rules;
    model::netmap::PolicyTuple tuple;
    // 0 is inbound, 1 is outbound.
    std::uint8_t direction;
    bool allowed;
  };
  const Case cases[] = {
      {{rule("100.64.0.7", D::Inbound, V::Deny), rule("0.0.0.0")}, inbound("100.64.0.7"), 0, false},
      {{rule("100.64.0.7", D::Inbound, V::Deny), rule("0.0.0.0")}, inbound("100.64.0.8"), 0, true},
      {{rule("100.64.0.7"), rule("0.0.0.0", D::Inbound, V::Deny)}, inbound("100.64.0.7"), 0, true},
      {{rule("100.64.0.7"), rule("0.0.0.0", D::Inbound, V::Deny)}, inbound("100.64.0.8"), 0, false},
      {{rule("100.64.0.7", D::Inbound, V::Deny), rule("100.64.0.7")},
       inbound("100.64.0.7"),
       0,
       false},
      {{rule("0.0.0.0")}, inbound("100.64.0.7", 6, 443, "100.64.0.6"), 0, false},
      {{rule("0.0.0.0", D::Inbound, V::Allow, P::Icmp)}, inbound("100.64.0.7", 1, 0), 0, true},
      {{rule("0.0.0.0", D::Inbound, V::Allow, P::Icmp)}, inbound("100.64.0.7", 58, 0), 0, false},
      {{rule("::", D::Inbound, V::Allow, P::Icmp)}, inbound("100.64.0.7", 58, 0), 0, true},
      {{rule("0.0.0.0", D::Inbound, V::Allow, P::Tcp, "443")},
       inbound("100.64.0.7", 6, 443),
       0,
       true},
      {{rule("0.0.0.0", D::Inbound, V::Allow, P::Tcp, "443")},
       inbound("100.64.0.7", 6, 444),
       0,
       false},
      {{rule("0.0.0.0", D::Inbound, V::Allow, P::Tcp, "443")},
       inbound("100.64.0.7", 17, 443),
       0,
       false},
      // Outbound: the local side is the source, the compared port the peer's.
      {{rule("100.64.0.7", D::Outbound, V::Allow, P::Udp, "53")},
       model::netmap::PolicyTuple{40000, 53, parse_ip("100.64.0.5"), parse_ip("100.64.0.7"), 17},
       1,
       true},
      {{rule("100.64.0.7", D::Outbound, V::Allow, P::Udp, "53")},
       inbound("100.64.0.7", 17, 53),
       0,
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    const auto policy = compile_policy(tc.rules, false, "100.64.0.5/10");
    ASSERT_TRUE(policy);
    EXPECT_EQ(allows(*policy, tc.tuple, tc.direction), tc.allowed) << "case " << i;
    EXPECT_EQ(PolicyIndex(*policy).allows(tc.tuple, tc.direction), tc.allowed) << "case " << i;
  }
}

// Proves agreement only, over 200 policies with 50 packets each; which verdict is right is settled
// by the table above.
TEST(PolicyAllowsTest, IndexAgreesWithTheScanOnRandomPolicies) {
  // The fixed seed lets a failing round be run again in the same build.
  std::mt19937_64 rng(20261213);
  // The pool is small and also supplies the packets' remote addresses, so peer rules, wildcards
  // and misses all come up often.
  const char* peers[] = {"100.64.0.7", "100.64.0.8", "100.64.0.9", "0.0.0.0", "::", "fd00::7"};
  const nm::Protocol::Kind protos[] = {nm::Protocol::Kind::Any, nm::Protocol::Kind::Tcp,
                                       nm::Protocol::Kind::Udp, nm::Protocol::Kind::Icmp};
  // 47 is neither TCP, UDP nor ICMP, so only rules for any protocol can match it.
  const std::uint8_t packet_protos[] = {1, 6, 17, 58, 47};
  for (int round = 0; round < 200; ++round) {
    std::vector<model::netmap::FirewallRule> rules;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      auto r = rule(peers[rng() % 6], rng() % 2 ? nm::Direction::Kind::Inbound
                                                 : nm::Direction::Kind::Outbound,
                    rng() % 3 ? nm::Verdict::Kind::Allow : nm::Verdict::Kind::Deny,
                    protos[rng() % 4]);
      // Ports go only on TCP and UDP rules, since every policy drawn here has to compile.
      if ((r.protocol.kind == nm::Protocol::Kind::Tcp || r.protocol.kind == nm::Protocol::Kind::Udp) &&
          rng() % 2) {
        const auto a = static_cast<std::uint32_t>(1 + rng() % 100);
        // Starts run from 1 to 100 and ends reach at most 119, never below their start, as an
        // inverted range would be refused.
        r.port_match = nm::PortMatch{nm::PortMatch::Kind::Range, a, a + static_cast<std::uint32_t>(rng() % 20)};
      }
      rules.push_back(r);
    }
    const auto policy = compile_policy(rules, false, "100.64.0.5");
    ASSERT_TRUE(policy);
    const PolicyIndex index(*policy);
    for (int p = 0; p < 50; ++p) {
      const char* remote = peers[rng() % 6];
      const auto proto = packet_protos[rng() % 5];
      // Ports 0 to 129 fall below, inside and above the ranges drawn.
      const auto port = static_cast<std::uint16_t>(rng() % 130);
      const std::uint8_t dir = rng() % 2;
      // The remote is the source inbound and the destination outbound; `port` is the destination
      // port either way, the one rules compare.
      model::netmap::PolicyTuple t =
          dir == 0
              ? model::netmap::PolicyTuple{7, port, parse_ip(remote), parse_ip("100.64.0.5"), proto}
              : model::netmap::PolicyTuple{7, port, parse_ip("100.64.0.5"), parse_ip(remote),
                                           proto};
      ASSERT_EQ(index.allows(t, dir), allows(*policy, t, dir)) << "round " << round;
    }
  }
}

TEST(PolicyCompileTest, EqualInputsCompileToEqualResults) {
  const std::vector<model::netmap::FirewallRule> rules = {rule("100.64.0.7"), rule("0.0.0.0")};
  // The prefix length leaves no trace in the result, whereas the local address is part of it, as
  // the next check shows.
  EXPECT_TRUE(model::netmap::same_policy_result(compile_policy(rules, false, "100.64.0.5"),
                                                compile_policy(rules, false, "100.64.0.5/10")));
  EXPECT_FALSE(model::netmap::same_policy_result(compile_policy(rules, false, "100.64.0.5"),
                                                 compile_policy(rules, false, "100.64.0.6")));
  // Both inputs fail, and two equal failures count as the same result although the address texts
  // differ.
  EXPECT_TRUE(model::netmap::same_policy_result(compile_policy({}, false, "x"),
                                                compile_policy({}, false, "y")));
}

}  // namespace
}  // namespace orvane::virarov::control
