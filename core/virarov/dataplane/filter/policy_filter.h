// The generation's packet policy filter, as far as the engine handle drives it: the installed
// authority (serial, address text, peers' own addresses, the peers' routed networks, the
// domain-routing peers), the compiled policy with its flows' revocation marks, and the
// fail-closed block. The per-packet check and connection tracking belong to the data plane and
// build on these fields. Callers hold the lock "policy" for every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/virarov/engine/netmap/policy.h"

namespace orvane::virarov::io::policy_filter {

enum class FlowOrigin : std::uint8_t { Egress = 0, Ingress = 1 };

struct Flow {
  std::string peer;
  netmap::PolicyTuple tuple;
  FlowOrigin origin = FlowOrigin::Egress;
  bool outbound_allowed = false;  // egress flows: the outbound rules allowed it at creation
  bool revoked = false;           // set when a new policy no longer allows it; never cleared
};

class PolicyFilter {
 public:
  static constexpr std::size_t kMaxFlows = 16'384;

  std::optional<std::uint64_t> authority_serial;
  std::string authority_text;
  // The last compilation; a filter that never compiled counts as failed with the first case.
  netmap::PolicyResult policy = tl::unexpected(netmap::PolicyError::MissingAuthority);
  std::vector<Flow> flows;
  std::map<std::string, std::vector<std::string>> route_owners;
  std::map<std::string, std::vector<std::string>> peer_networks;
  std::set<std::string> domain_route_peers;
  std::optional<std::map<std::string, std::vector<std::string>>> peer_addresses;
  bool blocked = false;

  bool active() const { return policy.has_value(); }
  // Fails closed for the rest of the generation: no policy, no flows.
  void block();
  // Removes flows of peers that are no longer part of the installed authority.
  void retire_unowned_flows();
};

// "PolicyFilter { active: true, flow_count: 3, .. }"
std::string log_form(const PolicyFilter& value);

}  // namespace orvane::virarov::io::policy_filter
