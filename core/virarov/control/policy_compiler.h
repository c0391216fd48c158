// Compiling the management's firewall rules into the policy the packet filter evaluates, and the
// per-packet decision. `PolicyIndex` answers in constant time per packet by bucketing rules on
// (direction, peer address) with merged port ranges; `allows` is the literal two-pass scan that
// defines the result and that the index must agree with.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/netmap/policy.h"

namespace orvane::virarov::control {

inline constexpr std::size_t kMaxPolicyRules = 100'000;
inline constexpr std::uint64_t kMaxPolicyTextBytes = 4'194'304;

model::netmap::PolicyResult compile_policy(const std::vector<model::netmap::FirewallRule>& rules,
                                           bool no_firewall_rules, std::string_view local_address);

// Direction 0: inbound (tuple.dst is this device); 1: outbound.
bool allows(const model::netmap::CompiledPolicy& policy, const model::netmap::PolicyTuple& tuple,
            std::uint8_t direction);

class PolicyIndex {
 public:
  explicit PolicyIndex(const model::netmap::CompiledPolicy& policy);
  bool allows(const model::netmap::PolicyTuple& tuple, std::uint8_t direction) const;

 private:
  struct VerdictSet {
    bool all = false;
    bool icmp = false;
    bool tcp_any = false;
    bool udp_any = false;
    std::vector<model::netmap::PortRange> tcp;  // sorted, merged
    std::vector<model::netmap::PortRange> udp;
    bool matches(std::uint8_t protocol, std::uint16_t port, bool v6_rule) const;
    void add(const model::netmap::CompiledRule& rule);
    void finish();
  };
  struct Bucket {
    VerdictSet accept;
    VerdictSet drop;
    bool v6 = false;
  };
  struct Key {
    std::uint8_t direction = 0;
    stun::IpAddress peer;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  // 0: a drop matched, 1: an accept matched, 2: nothing matched.
  static int decide(const Bucket& bucket, const model::netmap::PolicyTuple& tuple);

  stun::IpAddress local_;
  std::unordered_map<Key, Bucket, KeyHash> peers_;
  Bucket wildcard_[2][2];  // [direction][v6]
  bool has_wildcard_[2][2] = {{false, false}, {false, false}};
};

}  // namespace orvane::virarov::control
