/*
 * Compiles the map's routed-traffic rules into parsed prefixes, protocol numbers and port ranges,
 * then answers questions from that list. Compilation checks each field before narrowing it, and
 * treats accepts and drops differently when the protocol or ports cannot be used. A decision tests
 * a tuple against the compiled rules through one shared matcher, while the network lookup reads
 * destinations alone. The functions keep no state between calls.
 */
#include "core/virarov/dataplane/filter/route_rules.h"

#include <algorithm>

namespace orvane::virarov::dataplane::policy_filter {
namespace {

namespace nm = mgmt_client::network_map;

constexpr std::uint8_t kRuleTcp = 6, kRuleUdp = 17, kRuleIcmp4 = 1, kRuleIcmp6 = 58;

bool width_fits(const wg_data::ParsedPrefix& p) {
  return p.length <= (p.address.is_v4() ? 32 : 128);
}

// The widening goes one way: a rule for 1 matches both 1 and 58, but a custom rule for 58 matches
// only 58.
bool protocol_matches(const RouteRule& rule, std::uint8_t protocol) {
  if (!rule.protocol) return true;
  // ICMP follows the family of the traffic.
  if (*rule.protocol == kRuleIcmp4) return protocol == kRuleIcmp4 || protocol == kRuleIcmp6;
  return *rule.protocol == protocol;
}

bool matches(const RouteRule& rule, const model::netmap::PolicyTuple& t) {
  if (!wg_data::prefix_contains(rule.destination, t.dst)) return false;
  if (!protocol_matches(rule, t.protocol)) return false;
  if (rule.ports) {
    if (t.protocol != kRuleTcp && t.protocol != kRuleUdp) return false;
    // Both ends are inclusive: a range of 8000 to 8010 takes 8010 and refuses 8011.
    if (t.dst_port < rule.ports->first || t.dst_port > rule.ports->last) return false;
  }
  return std::any_of(rule.sources.begin(), rule.sources.end(),
                     [&](const auto& s) { return wg_data::prefix_contains(s, t.src); });
}

}  // namespace

RouteRules compile_route_rules(const std::vector<nm::RouteFirewallRule>& rules) {
  RouteRules out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    RouteRule rule;
    // Any verdict other than Allow becomes a drop, so an unfamiliar kind can never grant access.
    rule.drop = r.verdict.kind != nm::Verdict::Kind::Allow;
    // Domain routes name no prefix here: their addresses are learnt by resolution.
    if (r.is_dns_route) continue;
    const auto destination = wg_data::parse_prefix(r.route_prefix);
    if (!destination || !width_fits(*destination)) continue;
    rule.destination = *destination;
    for (const auto& text : r.source_prefixes) {
      if (const auto s = wg_data::parse_prefix(text); s && width_fits(*s))
        rule.sources.push_back(*s);
    }
    // With no usable source the rule could match no tuple; skipping it also keeps its destination
    // out of names_network.
    if (rule.sources.empty()) continue;

    bool readable = true;
    switch (r.protocol.kind) {
      case nm::Protocol::Kind::Any: break;
      case nm::Protocol::Kind::Tcp: rule.protocol = kRuleTcp; break;
      case nm::Protocol::Kind::Udp: rule.protocol = kRuleUdp; break;
      case nm::Protocol::Kind::Icmp: rule.protocol = kRuleIcmp4; break;
      case nm::Protocol::Kind::Custom:
        // The number is stored in eight bits: without this check 262 would wrap to 6 and match
        // TCP.
        if (r.ip_protocol_number > 255) {
          readable = false;
        } else {
          rule.protocol = std::uint8_t(r.ip_protocol_number);
        }
        break;
      default: readable = false;
    }
    switch (r.port_match.kind) {
      case nm::PortMatch::Kind::Port:
        // Checked before the cast to sixteen bits, where 65616 would turn into port 80.
        if (r.port_match.first == 0 || r.port_match.first > 65535) {
          readable = false;
        } else {
          rule.ports = model::netmap::PortRange{std::uint16_t(r.port_match.first),
                                                std::uint16_t(r.port_match.first)};
        }
        break;
      case nm::PortMatch::Kind::Range:
        if (r.port_match.first == 0 || r.port_match.first > r.port_match.last ||
            r.port_match.last > 65535) {
          readable = false;
        } else {
          rule.ports = model::netmap::PortRange{std::uint16_t(r.port_match.first),
                                                std::uint16_t(r.port_match.last)};
        }
        break;
      default: break;
    }
    // An unset protocol differs from both numbers, so ports combined with "any protocol" also
    // count as unreadable.
    if (rule.ports && rule.protocol != kRuleTcp && rule.protocol != kRuleUdp) readable = false;
    if (!readable) {
      if (!rule.drop) continue;
      // A refusal of unknown scope refuses the whole of what it names.
      rule.protocol.reset();
      rule.ports.reset();
    }
    out.push_back(std::move(rule));
  }
  return out;
}

bool route_allows(const RouteRules& rules, const model::netmap::PolicyTuple& inbound) {
  bool accepted = false;
  // Rule order does not matter: an accept is only remembered, because a later drop must still be
  // able to override it.
  for (const auto& rule : rules) {
    if (!matches(rule, inbound)) continue;
    if (rule.drop) return false;
    accepted = true;
  }
  return accepted;
}

// Drop rules count too, so a network named only by a refusal is still found here, though
// route_allows grants nothing into it.
bool names_network(const RouteRules& rules, const net::IpAddress& address) {
  return std::any_of(rules.begin(), rules.end(), [&](const RouteRule& rule) {
    return wg_data::prefix_contains(rule.destination, address);
  });
}

}  // namespace orvane::virarov::dataplane::policy_filter
