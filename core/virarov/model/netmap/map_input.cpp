/*
 * Summarizes the network map input for logs without printing its addresses, keys or names. Strings
 * become flags telling whether they are filled, lists become counts, and identifying values are
 * marked as redacted. MapInput embeds only the DNS summary; its peers and routes appear as counts,
 * so their own forms have to be logged separately when details are needed.
 */
#include "core/virarov/model/netmap/map_input.h"

#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model::netmap {

std::string log_form(const LocalPeerInput& v) {
  return LogForm("LocalPeerInput")
      .flag("address_configured", !v.address.empty())
      .flag("dns_configured", !v.dns.empty())
      .flag("fqdn_configured", !v.fqdn.empty())
      .flag("router_resolves_dns", v.router_resolves_dns)
      .flag("lazy_connection_enabled", v.lazy_connection_enabled)
      .finish();
}

std::string log_form(const RemotePeerInput& v) {
  // Shows how many prefixes the peer may use but not which ones, so two peers with different
  // prefixes can log alike.
  return LogForm("RemotePeerInput")
      .redacted("public_key")
      .count("allowed_prefixes_count", v.allowed_prefixes.size())
      .flag("fqdn_configured", !v.fqdn.empty())
      .flag("agent_release_configured", !v.agent_release.empty())
      .raw("management_presence", platform::log_form(v.management_presence))
      .finish();
}

std::string log_form(const RouteInput& v) {
  // route_kind and metric go through signed_number, which keeps a negative value readable as such,
  // while the domain list is reduced to its size.
  return LogForm("RouteInput")
      .redacted("id")
      .flag("prefix_configured", !v.prefix.empty())
      .redacted("router_key")
      .flag("network_name_configured", !v.network_name.empty())
      .count("domains_count", v.domains.size())
      .signed_number("route_kind", v.route_kind)
      .signed_number("metric", v.metric)
      .flag("source_nat", v.source_nat)
      .flag("persist_route", v.persist_route)
      .finish();
}

std::string log_form(const NameServerGroupInput& v) {
  return LogForm("NameServerGroupInput")
      .count("nameservers_count", v.nameservers.size())
      .count("domains_count", v.domains.size())
      .flag("catch_all", v.catch_all)
      .flag("use_search_domains", v.use_search_domains)
      .finish();
}

std::string log_form(const CustomZoneInput& v) {
  return LogForm("CustomZoneInput")
      .redacted("domain")
      .count("records_count", v.records.size())
      .finish();
}

std::string log_form(const DnsInput& v) {
  // Groups and zones are counted even when enabled is false, so the log can show a configuration
  // that is present but switched off.
  return LogForm("DnsInput")
      .count("groups_count", v.groups.size())
      .count("zones_count", v.zones.size())
      .flag("enabled", v.enabled)
      .finish();
}

std::string log_form(const MapInput& v) {
  // The no_... flags are logged beside the counts because an empty list alone is ambiguous: a
  // count of 0 with the flag set differs from a count of 0 without it. The route firewall rules
  // come as a stored number, not as the size of a list.
  return LogForm("MapInput")
      .flag("local_peer_present", v.local_peer.has_value())
      .number("serial", v.serial)
      .raw("dns", optional_form(v.dns, [](const DnsInput& d) { return log_form(d); }))
      .count("routes_count", v.routes.size())
      .count("firewall_rules_count", v.firewall_rules.size())
      .flag("no_firewall_rules", v.no_firewall_rules)
      .number("route_firewall_rule_count", v.route_firewall_rule_count)
      .flag("no_route_firewall_rules", v.no_route_firewall_rules)
      .count("offline_peers_count", v.offline_peers.size())
      .count("peers_count", v.peers.size())
      .flag("no_other_peers", v.no_other_peers)
      .finish();
}

}  // namespace orvane::virarov::model::netmap
