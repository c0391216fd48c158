/*
 * Turns network map inputs into the records the control plane keeps, and derives from a route the
 * identity and ownership that other code compares. AppliedRoute::from_input settles is_domain and
 * network_id once; ha_identity, selection_key and the default route check then build on those
 * fields and not on the input.
 */
#include "core/virarov/control/records.h"

#include <algorithm>

#include "core/virarov/control/domain_match.h"
#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

TrackedPeer TrackedPeer::from_input(const model::netmap::RemotePeerInput& input) {
  return TrackedPeer{input.public_key, input.allowed_prefixes, input.fqdn, input.agent_release,
                     input.management_presence};
}

std::optional<std::string> TrackedPeer::primary_ip() const {
  if (allowed_prefixes.empty()) return std::nullopt;
  const auto& first = allowed_prefixes.front();
  // Without a slash, find gives npos and the whole text is taken; the text is not checked to be an
  // address.
  auto ip = first.substr(0, first.find('/'));
  if (ip.empty()) return std::nullopt;
  return ip;
}

AppliedLocalConfig AppliedLocalConfig::from(const model::netmap::LocalPeerInput& input) {
  return AppliedLocalConfig{input.address, input.dns, input.fqdn, input.router_resolves_dns,
                            input.lazy_connection_enabled};
}

AppliedRoute AppliedRoute::from_input(const model::netmap::RouteInput& input) {
  AppliedRoute r;
  if (!input.domains.empty()) {
    for (std::size_t i = 0; i < input.domains.size(); ++i) {
      if (i) r.network += ", ";
      r.network += input.domains[i];
    }
  } else {
    r.network = input.prefix;
  }
  // Kind 3 marks a domain route even when its domain list is empty; network then shows the prefix.
  r.is_domain = !input.domains.empty() || input.route_kind == 3;
  r.network_id = input.network_name.empty() ? input.id : input.network_name;
  r.id = input.id;
  r.prefix = input.prefix;
  r.router_key = input.router_key;
  r.domains = input.domains;
  r.metric = input.metric;
  r.persist_route = input.persist_route;
  return r;
}

HaIdentity AppliedRoute::ha_identity() const {
  std::string first = network_id.empty() ? id : network_id;
  if (!is_domain) return {std::move(first), "prefix:" + prefix};
  std::vector<std::string> canon;
  canon.reserve(domains.size());
  for (const auto& d : domains) {
    // A pattern that canonicalize_pattern rejects is left out of the identity and does not fail
    // the route.
    if (auto c = domain_match::canonicalize_pattern(d)) canon.push_back(std::move(*c));
  }
  // Sorting and removing repeats makes the identity independent of the order in which the map
  // lists the names: b, a, b and a, b both end as "domains:a,b" if those are their canonical
  // forms.
  std::sort(canon.begin(), canon.end());
  canon.erase(std::unique(canon.begin(), canon.end()), canon.end());
  std::string text = "domains:";
  for (std::size_t i = 0; i < canon.size(); ++i) {
    if (i) text += ',';
    text += canon[i];
  }
  return {std::move(first), std::move(text)};
}

namespace {
bool is_v4_default(const AppliedRoute& r) {
  if (r.is_domain) return false;
  const auto p = parse_cidr(r.prefix);
  // The address bits are not compared, so any IPv4 prefix of length 0 counts as a default route.
  return p && p->address.is_v4() && p->length == 0;
}
}  // namespace

bool is_self_owned_default_resource(const AppliedRoute& route,
                                    const std::vector<AppliedRoute>& routes,
                                    const std::string& local_id) {
  if (!is_v4_default(route)) return false;
  if (routes.empty() || local_id.empty()) return false;
  const auto& key = route.selection_key();
  // The route asked about may belong to another router: it is enough that some default route with
  // the same selection key has local_id as its router.
  return std::any_of(routes.begin(), routes.end(), [&](const AppliedRoute& other) {
    return is_v4_default(other) && other.selection_key() == key && other.router_key == local_id;
  });
}

}  // namespace orvane::virarov::control
