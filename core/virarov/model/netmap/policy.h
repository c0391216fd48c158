// The compiled firewall policy, the key of one packet flow and the policy's errors. Compiling
// and evaluating live with the control plane; these are the values that travel between it, the
// engine and the packet filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lib/stun/address.h"

namespace orvane::virarov::model::netmap {

enum class PolicyError : std::uint8_t {
  MissingAuthority,
  LocalAddress,
  PeerAddress,
  UnsupportedRule,
  Port,
  TooLarge,
  InconsistentEmpty,
};
// "peer policy authority is absent", ...
std::string_view message(PolicyError error);
// The variant name.
std::string log_form(PolicyError error);

enum class RuleDirection : std::uint8_t { Inbound = 0, Outbound = 1 };
enum class RuleVerdict : std::uint8_t { Accept = 0, Drop = 1 };
enum class RuleProtocol : std::uint8_t { All = 1, Tcp = 2, Udp = 3, Icmp = 4 };

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // inclusive
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct CompiledRule {
  RuleDirection direction = RuleDirection::Inbound;
  RuleVerdict verdict = RuleVerdict::Accept;
  RuleProtocol protocol = RuleProtocol::All;
  std::optional<PortRange> ports;  // TCP and UDP rules only
  stun::IpAddress peer_address;    // all zero: every peer
  friend bool operator==(const CompiledRule&, const CompiledRule&) = default;
};

struct CompiledPolicy {
  std::vector<CompiledRule> rules;
  stun::IpAddress local_address;  // this device's tunnel address
  friend bool operator==(const CompiledPolicy&, const CompiledPolicy&) = default;
};
// Shows the rule count and the address family, never an address.
std::string log_form(const CompiledPolicy& value);

// Two results are equal when both are errors of the same kind, or both are policies with the
// same local address and equal rule lists.
using PolicyResult = tl::expected<CompiledPolicy, PolicyError>;
bool same_policy_result(const PolicyResult& a, const PolicyResult& b);

// The key of one packet flow. For ICMP echo both ports carry the identifier; protocols without
// ports have both at 0.
struct PolicyTuple {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  stun::IpAddress src;
  stun::IpAddress dst;
  std::uint8_t protocol = 0;  // the IP protocol number
  friend bool operator==(const PolicyTuple&, const PolicyTuple&) = default;
};
std::string log_form(const PolicyTuple& value);

}  // namespace orvane::virarov::model::netmap
