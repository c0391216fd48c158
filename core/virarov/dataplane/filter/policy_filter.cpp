#include "core/virarov/dataplane/filter/policy_filter.h"

#include <algorithm>

namespace orvane::virarov::io::policy_filter {

void PolicyFilter::block() {
  blocked = true;
  policy = tl::unexpected(netmap::PolicyError::MissingAuthority);
  flows.clear();
}

void PolicyFilter::retire_unowned_flows() {
  if (!peer_addresses) return;
  std::erase_if(flows, [&](const Flow& flow) {
    return !peer_addresses->contains(flow.peer) && !domain_route_peers.contains(flow.peer) &&
           !peer_networks.contains(flow.peer);
  });
}

std::string log_form(const PolicyFilter& value) {
  return "PolicyFilter { active: " + std::string(value.active() ? "true" : "false") +
         ", flow_count: " + std::to_string(value.flows.size()) + ", .. }";
}

}  // namespace orvane::virarov::io::policy_filter
