/*
 * Turns the DNS part of a network map into the settings to apply, or into an error text. apply_dns
 * works on its own copy of the input: it has each group cleaned and checked by normalise_group,
 * then flattens the groups into server and search domain lists and the zones into names and IPv4
 * records. An invalid group fails the whole call, while unusable records are just skipped.
 */
#include "core/virarov/control/dns_settings.h"

#include <algorithm>
#include <unordered_set>

#include "core/virarov/control/domain_match.h"
#include "core/virarov/control/prefix.h"
#include "lib/log/log.h"

namespace orvane::virarov::control {

std::optional<stun::SocketAddress> usable_udp_server(const model::netmap::NameServerInput& server) {
  // The port is checked before the cast to 16 bits, where 65536 would wrap to 0.
  if (!server.protocol.is_udp() || server.port > 65535) return std::nullopt;
  const auto ip = stun::IpAddress::parse(server.ip);
  if (!ip) return std::nullopt;
  return stun::SocketAddress{*ip, static_cast<std::uint16_t>(server.port)};
}

namespace {

tl::expected<void, std::string> normalise_group(model::netmap::NameServerGroupInput& group) {
  if (!group.catch_all && group.domains.empty()) {
    return tl::unexpected(std::string("non-primary DNS group has no domains"));
  }
  for (auto& domain : group.domains) {
    if (domain.empty()) return tl::unexpected(std::string("DNS group has an empty domain"));
    // The root name must be passed over here, since stripping its dot below would leave it empty
    // and fail the group.
    if (domain == ".") continue;
    auto t = trim(domain);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return tl::unexpected(std::string("DNS group has an empty domain"));
    auto converted = domain_match::normalize(t);
    if (!converted) return tl::unexpected(std::string("DNS group has an invalid domain"));
    domain = std::move(*converted);
  }
  // Non-UDP servers are dropped with a warning before the endpoint check. usable_udp_server
  // refuses them too, so leaving them in would turn a skip into an error.
  const auto non_udp = std::count_if(group.nameservers.begin(), group.nameservers.end(),
                                     [](const auto& s) { return !s.protocol.is_udp(); });
  if (non_udp > 0) {
    logging::logger("Core")->warn("skipping non-UDP DNS nameservers count={}", non_udp);
    std::erase_if(group.nameservers, [](const auto& s) { return !s.protocol.is_udp(); });
  }
  for (const auto& server : group.nameservers) {
    if (!usable_udp_server(server)) {
      return tl::unexpected(std::string("DNS group has an invalid endpoint"));
    }
  }
  return {};
}

std::string lower_ascii(std::string_view t) {
  std::string out(t);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

tl::expected<AppliedDns, std::string> apply_dns(const std::optional<model::netmap::DnsInput>& input,
                                                std::uint64_t serial) {
  model::netmap::DnsInput dns = input.value_or(model::netmap::DnsInput{});
  // Groups without servers go before validation, so a bad domain in one of them cannot fail the
  // call.
  std::erase_if(dns.groups, [](const auto& g) { return g.nameservers.empty(); });
  for (auto& group : dns.groups) {
    if (auto ok = normalise_group(group); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // Needed a second time because normalise_group may have removed a group's last server.
  std::erase_if(dns.groups, [](const auto& g) { return g.nameservers.empty(); });

  AppliedDns out;
  for (const auto& group : dns.groups) {
    for (const auto& server : group.nameservers) {
      const auto ip = stun::IpAddress::parse(server.ip);
      if (ip && std::find(out.nameservers.begin(), out.nameservers.end(), *ip) ==
                    out.nameservers.end()) {
        out.nameservers.push_back(*ip);
      }
    }
    if (!group.use_search_domains) continue;
    for (const auto& domain : group.domains) {
      if (!domain.empty() && std::find(out.search_domains.begin(), out.search_domains.end(),
                                       domain) == out.search_domains.end()) {
        out.search_domains.push_back(domain);
      }
    }
  }
  // Shared by all zones, so the first usable record for a name wins even when a later zone repeats
  // it.
  std::unordered_set<std::string> record_names;
  for (const auto& zone : dns.zones) {
    // "Example.COM." becomes "example.com", so spellings that differ in case or trailing dots
    // share one entry. A zone whose name ends up empty adds no entry, but its records are still
    // read.
    auto name = trim(zone.domain);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    auto lowered = lower_ascii(name);
    if (!lowered.empty() &&
        std::find(out.zones.begin(), out.zones.end(), lowered) == out.zones.end()) {
      out.zones.push_back(std::move(lowered));
    }
    for (const auto& record : zone.records) {
      if (record.record_type != 1) continue;
      const auto ip = stun::IpAddress::parse(trim(record.rdata));
      if (!ip || !ip->is_v4()) continue;
      // The name is claimed only after the type and address checks, so an unusable record does not
      // block a later good one.
      if (record_names.insert(record.name).second) out.records.emplace_back(record.name, *ip);
    }
  }
  // Moved last, because the loops above still read the groups.
  out.groups = std::move(dns.groups);
  out.serial = serial;
  out.enabled = dns.enabled;
  return out;
}

}  // namespace orvane::virarov::control
