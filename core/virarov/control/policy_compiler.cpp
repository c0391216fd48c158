/*
 * Compiles the map's firewall rules into a policy and decides whether a packet may pass.
 * compile_policy either accepts the whole rule set or returns an error. The free function allows
 * walks the rules one by one, while PolicyIndex sorts them into buckets by direction and peer with
 * merged port ranges for quick lookup. Both follow the same precedence, so a change to one needs
 * the same change in the other: rules naming the peer come before rules for any address, Drop
 * beats Accept within a level, and a packet that no rule matches is refused.
 */
#include "core/virarov/control/policy_compiler.h"

#include <algorithm>
#include <cstring>

#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

namespace {

using mgmt_client::network_map::PortMatch;

bool valid_local_address(std::string_view text, stun::IpAddress& out) {
  const auto slash = text.find('/');
  const auto address = stun::IpAddress::parse(text.substr(0, slash));
  if (!address) return false;
  if (slash != std::string_view::npos) {
    const auto length = parse_prefix_length(text.substr(slash + 1));
    if (!length || *length > (address->is_v4() ? 32 : 128)) return false;
  }
  if (address->is_unspecified()) return false;
  if (address->is_v4()) {
    const auto first = address->v4_octets()[0];
    if (first >= 224 && first <= 239) return false;
  } else if (address->v6_octets()[0] == 0xFF) {
    return false;
  }
  out = *address;
  return true;
}

// One leading "+" is allowed: "+443" gives 443, while "", "+" and "-1" give nullopt. Stopping
// above 32 bits keeps the 64-bit sum from overflowing. Values such as 0 or 70000 pass here and are
// refused by the range check in compile_rule.
std::optional<std::uint32_t> parse_port_text(std::string_view text) {
  if (text == "+" || text == "-") return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

tl::expected<model::netmap::CompiledRule, model::netmap::PolicyError> compile_rule(
    const model::netmap::FirewallRule& rule) {
  using D = mgmt_client::network_map::Direction::Kind;
  using V = mgmt_client::network_map::Verdict::Kind;
  using P = mgmt_client::network_map::Protocol::Kind;
  model::netmap::CompiledRule out;
  switch (rule.direction.kind) {
    case D::Inbound:
      out.direction = model::netmap::RuleDirection::Inbound;
      break;
    case D::Outbound:
      out.direction = model::netmap::RuleDirection::Outbound;
      break;
    // An unknown kind is an error and not a skipped rule, since leaving out a Deny would let more
    // traffic through than the map permits.
    default:
      return tl::unexpected(model::netmap::PolicyError::UnsupportedRule);
  }
  switch (rule.verdict.kind) {
    case V::Allow:
      out.verdict = model::netmap::RuleVerdict::Accept;
      break;
    case V::Deny:
      out.verdict = model::netmap::RuleVerdict::Drop;
      break;
    default:
      return tl::unexpected(model::netmap::PolicyError::UnsupportedRule);
  }
  switch (rule.protocol.kind) {
    case P::Any:
      out.protocol = model::netmap::RuleProtocol::All;
      break;
    case P::Tcp:
      out.protocol = model::netmap::RuleProtocol::Tcp;
      break;
    case P::Udp:
      out.protocol = model::netmap::RuleProtocol::Udp;
      break;
    case P::Icmp:
      out.protocol = model::netmap::RuleProtocol::Icmp;
      break;
    default:
      return tl::unexpected(model::netmap::PolicyError::UnsupportedRule);
  }
  const auto peer = stun::IpAddress::parse(rule.device_ip);
  if (!peer) return tl::unexpected(model::netmap::PolicyError::PeerAddress);
  out.peer_address = *peer;

  // The structured port match is used first, and a zero in it counts as unset: a Port of 0 with
  // single_port "443" gives 443 to 443. If neither source gives a port, ports stays empty and the
  // rule covers all ports.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  const auto& pm = rule.port_match;
  if (pm.kind == PortMatch::Kind::Port && pm.first != 0) {
    range = {pm.first, pm.first};
  } else if (pm.kind == PortMatch::Kind::Range && pm.first != 0 && pm.last != 0) {
    range = {pm.first, pm.last};
  } else if (!rule.single_port.empty()) {
    const auto port = parse_port_text(rule.single_port);
    if (!port) return tl::unexpected(model::netmap::PolicyError::Port);
    range = {*port, *port};
  }
  if (range) {
    // Checked before the narrowing below, where 70000 would otherwise turn into 4464. A reversed
    // range is refused too.
    if (range->second > 65535 || range->first < 1 || range->first > range->second) {
      return tl::unexpected(model::netmap::PolicyError::Port);
    }
    // Other protocols have no ports to compare, so a port on an ICMP or All rule is an error.
    if (out.protocol != model::netmap::RuleProtocol::Tcp &&
        out.protocol != model::netmap::RuleProtocol::Udp) {
      return tl::unexpected(model::netmap::PolicyError::Port);
    }
    out.ports = model::netmap::PortRange{static_cast<std::uint16_t>(range->first),
                                         static_cast<std::uint16_t>(range->second)};
  }
  return out;
}

// ICMP has a number per family, 1 for IPv4 and 58 for IPv6; the family of the rule's peer address
// selects which one applies.
bool protocol_matches(model::netmap::RuleProtocol rule, bool v6_rule, std::uint8_t protocol) {
  switch (rule) {
    case model::netmap::RuleProtocol::All:
      return true;
    case model::netmap::RuleProtocol::Tcp:
      return protocol == 6;
    case model::netmap::RuleProtocol::Udp:
      return protocol == 17;
    case model::netmap::RuleProtocol::Icmp:
      return protocol == (v6_rule ? 58 : 1);
  }
  return false;
}

// Only the destination port is compared, whichever the direction.
bool rule_matches(const model::netmap::CompiledRule& r, const model::netmap::PolicyTuple& t) {
  if (!protocol_matches(r.protocol, r.peer_address.is_v6(), t.protocol)) return false;
  return !r.ports || (t.dst_port >= r.ports->first && t.dst_port <= r.ports->last);
}

}  // namespace

model::netmap::PolicyResult compile_policy(const std::vector<model::netmap::FirewallRule>& rules,
                                           bool no_firewall_rules, std::string_view local_address) {
  // An empty list needs the explicit flag, so a map that merely lacks its rules is not taken for
  // an empty policy. With the flag set it compiles to no rules, and allows then refuses all
  // packets.
  if (rules.empty() && !no_firewall_rules)
    return tl::unexpected(model::netmap::PolicyError::MissingAuthority);
  if (!rules.empty() && no_firewall_rules)
    return tl::unexpected(model::netmap::PolicyError::InconsistentEmpty);
  // The count and the total text size are limited before any rule is parsed, which bounds the work
  // a large map can cause.
  if (rules.size() > kMaxPolicyRules) return tl::unexpected(model::netmap::PolicyError::TooLarge);
  std::uint64_t bytes = 0;
  for (const auto& r : rules) {
    bytes += r.device_ip.size() + r.single_port.size() + r.access_rule_id.size();
  }
  if (bytes > kMaxPolicyTextBytes) return tl::unexpected(model::netmap::PolicyError::TooLarge);
  model::netmap::CompiledPolicy policy;
  if (!valid_local_address(local_address, policy.local_address)) {
    return tl::unexpected(model::netmap::PolicyError::LocalAddress);
  }
  policy.rules.reserve(rules.size());
  for (const auto& r : rules) {
    auto compiled = compile_rule(r);
    // The first bad rule rejects the whole set.
    if (!compiled) return tl::unexpected(compiled.error());
    policy.rules.push_back(*compiled);
  }
  return policy;
}

bool allows(const model::netmap::CompiledPolicy& policy, const model::netmap::PolicyTuple& tuple,
            std::uint8_t direction) {
  // Direction 1 means the local side is the source; otherwise it is the destination. A packet
  // whose local side is not this peer's address is refused.
  const auto& local = direction == 1 ? tuple.src : tuple.dst;
  const auto& remote = direction == 1 ? tuple.dst : tuple.src;
  if (local != policy.local_address) return false;
  for (int pass = 0; pass < 2; ++pass) {
    bool accepted = false;
    for (const auto& r : policy.rules) {
      if (static_cast<std::uint8_t>(r.direction) != direction) continue;
      const bool wildcard = r.peer_address.is_unspecified();
      if (pass == 0 && (wildcard || r.peer_address != remote)) continue;
      if (pass == 1 && !wildcard) continue;
      if (!rule_matches(r, tuple)) continue;
      if (r.verdict == model::netmap::RuleVerdict::Drop) return false;
      // Only remembered until the pass ends, because a later Drop on the same level still wins.
      accepted = true;
    }
    if (accepted) return true;
  }
  return false;
}

std::size_t PolicyIndex::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the direction, family and address bytes.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  mix(k.direction);
  mix(static_cast<std::uint8_t>(k.peer.family()));
  for (std::size_t i = 0; i < k.peer.size(); ++i) mix(k.peer.data()[i]);
  return static_cast<std::size_t>(h);
}

// A TCP or UDP rule without ports sets a flag and needs no range. After the last add, finish must
// run before matches, which relies on sorted ranges.
void PolicyIndex::VerdictSet::add(const model::netmap::CompiledRule& rule) {
  switch (rule.protocol) {
    case model::netmap::RuleProtocol::All:
      all = true;
      break;
    case model::netmap::RuleProtocol::Icmp:
      icmp = true;
      break;
    case model::netmap::RuleProtocol::Tcp:
      if (rule.ports) tcp.push_back(*rule.ports);
      else tcp_any = true;
      break;
    case model::netmap::RuleProtocol::Udp:
      if (rule.ports) udp.push_back(*rule.ports);
      else udp_any = true;
      break;
  }
}

namespace {
// Sorts by first port and joins ranges that overlap or touch: 80-90, 85-100, 101-110 and 200-200
// become 80-110 and 200-200. The sum is taken in 32 bits, so 65535 + 1 does not wrap.
void merge_ranges(std::vector<model::netmap::PortRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const model::netmap::PortRange& a, const model::netmap::PortRange& b) {
              return a.first < b.first;
            });
  std::vector<model::netmap::PortRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= static_cast<std::uint32_t>(merged.back().last) + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

bool in_ranges(const std::vector<model::netmap::PortRange>& ranges, std::uint16_t port) {
  if (ranges.empty()) return false;
  // Finds the first range that starts above the port; as merged ranges are disjoint, only the one
  // before it can hold the port. With 80-110 and 200-200, port 105 steps back to 80-110 and
  // matches, 150 steps back to the same range and fails, and 79 has nothing before it.
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), port,
      [](std::uint16_t p, const model::netmap::PortRange& r) { return p < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return port <= it->last;
}
}  // namespace

void PolicyIndex::VerdictSet::finish() {
  merge_ranges(tcp);
  merge_ranges(udp);
}

bool PolicyIndex::VerdictSet::matches(std::uint8_t protocol, std::uint16_t port,
                                      bool v6_rule) const {
  if (all) return true;
  switch (protocol) {
    case 6: return tcp_any || in_ranges(tcp, port);
    case 17: return udp_any || in_ranges(udp, port);
    case 1: return icmp && !v6_rule;
    case 58: return icmp && v6_rule;
    default: return false;
  }
}

PolicyIndex::PolicyIndex(const model::netmap::CompiledPolicy& policy)
    : local_(policy.local_address) {
  // Wildcard buckets are fixed slots by direction and family, so their family is set once here;
  // peer buckets get theirs when a rule reaches them.
  wildcard_[0][1].v6 = wildcard_[1][1].v6 = true;
  for (const auto& r : policy.rules) {
    const auto dir = static_cast<std::uint8_t>(r.direction);
    Bucket* bucket;
    if (r.peer_address.is_unspecified()) {
      const int v6 = r.peer_address.is_v6() ? 1 : 0;
      bucket = &wildcard_[dir][v6];
      has_wildcard_[dir][v6] = true;
    } else {
      bucket = &peers_[Key{dir, r.peer_address}];
      bucket->v6 = r.peer_address.is_v6();
    }
    (r.verdict == model::netmap::RuleVerdict::Drop ? bucket->drop : bucket->accept).add(r);
  }
  // Merging waits until all rules are in, since one added later would break the sorted order.
  for (auto& [key, bucket] : peers_) {
    bucket.accept.finish();
    bucket.drop.finish();
  }
  for (auto& per_dir : wildcard_) {
    for (auto& bucket : per_dir) {
      bucket.accept.finish();
      bucket.drop.finish();
    }
  }
}

// Returns 0 for drop, 1 for accept and 2 when no rule in the bucket applies. Drop is tested first
// so that it wins over an Accept in the same bucket.
int PolicyIndex::decide(const Bucket& bucket, const model::netmap::PolicyTuple& tuple) {
  if (bucket.drop.matches(tuple.protocol, tuple.dst_port, bucket.v6)) return 0;
  if (bucket.accept.matches(tuple.protocol, tuple.dst_port, bucket.v6)) return 1;
  return 2;
}

bool PolicyIndex::allows(const model::netmap::PolicyTuple& tuple, std::uint8_t direction) const {
  // The direction indexes the wildcard arrays below, so other values are refused first.
  if (direction > 1) return false;
  const auto& local = direction == 1 ? tuple.src : tuple.dst;
  const auto& remote = direction == 1 ? tuple.dst : tuple.src;
  if (local != local_) return false;
  if (!peers_.empty() && !remote.is_unspecified()) {
    const auto it = peers_.find(Key{direction, remote});
    if (it != peers_.end()) {
      const int d = decide(it->second, tuple);
      // A verdict from the peer's own bucket is final; only 2 goes on to the wildcard rules.
      if (d != 2) return d == 1;
    }
  }
  bool accepted = false;
  // Both families' wildcards are consulted whatever the remote's family, as in the rule walk. An
  // Accept is held back until the second bucket has had its chance to drop.
  for (int v6 = 0; v6 < 2; ++v6) {
    if (!has_wildcard_[direction][v6]) continue;
    const int d = decide(wildcard_[direction][v6], tuple);
    if (d == 0) return false;
    accepted = accepted || d == 1;
  }
  return accepted;
}

}  // namespace orvane::virarov::control
