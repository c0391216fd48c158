/*
 * Turns text addresses, routes and DNS lists into the structures the host tunnel takes.
 * networkSettings drives the rest: it fails only when splitAddress rejects the tunnel address,
 * while a route that cannot be converted is dropped and the others go on. Text is cut by parts and
 * prefixOf, the address is checked by isIPv4, and the prefix becomes a dotted mask in subnetMask.
 * Callers check the prefix range before subnetMask, because that one throws instead of returning
 * an error.
 */
#include "platform/orchestrator/network/tunnel_network_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <unordered_set>

#include "contract/network_resource.h"
#include "lib/log/log.h"

namespace orvane::provider {
namespace {

CoreError settingsError(std::string message) { return {"Configuration", std::move(message)}; }

// Splits at "/" into at most two parts, dropping empty parts.
std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> out;
  auto slash = text.find('/');
  std::string_view first = text.substr(0, slash);
  if (!first.empty()) out.push_back(first);
  if (slash != std::string_view::npos) {
    std::string_view rest = text.substr(slash + 1);
    if (!rest.empty()) out.push_back(rest);
  }
  return out;
}

// The integer parse accepts an optional sign and decimal digits only; anything else is no
// number (and the prefix then counts as 32).
std::optional<long long> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // The loop goes on without growing value, so a late non-digit still makes the text no number,
    // and long input cannot overflow.
    if (value > 1'000'000) continue;  // saturates: any such value is out of range
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Holds a value on every path, which is why callers dereference it unchecked. The result may still
// be out of range: "/-1" gives -1 and "/33" gives 33, and callers must refuse those.
std::optional<long long> prefixOf(const std::vector<std::string_view>& p) {
  if (p.size() < 2) return 32;
  return parseInteger(p[1]).value_or(32);
}

std::string trimmed(std::string_view text) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool isIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. It wants all four decimal
  // parts, so a short form such as "10.1" fails.
  std::string copy(text);
  in_addr address{};
  return ::inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

tl::expected<std::pair<std::string, int>, CoreError> splitAddress(std::string_view text) {
  auto p = parts(text);
  if (p.empty() || !isIPv4(p[0])) return tl::unexpected(settingsError("tunnel address is not IPv4"));
  auto prefix = *prefixOf(p);
  if (prefix > 32 || prefix < 0) return tl::unexpected(settingsError("tunnel address prefix out of range"));
  return std::pair{std::string(p[0]), static_cast<int>(prefix)};
}

std::string subnetMask(int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) throw std::invalid_argument("prefix length out of range");
  // A shift by the full 32 bits is undefined in C++, so prefix 0 is handled apart. For 20 the
  // shift is 12, giving 0xFFFFF000, printed as 255.255.240.0.
  std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::optional<host::IPv4Route> ipv4Route(std::string_view route, bool admitGateway) {
  if (contract::IPv4RoutePrefix::isDefault(route)) {
    if (admitGateway) return host::IPv4Route::default_route();
    std::string_view destination = route.substr(0, route.find('/'));
    return host::IPv4Route{destination.empty() ? "0.0.0.0" : std::string(destination), "0.0.0.0"};
  }
  auto p = parts(route);
  if (p.empty() || !isIPv4(p[0])) return std::nullopt;
  auto prefix = *prefixOf(p);
  if (prefix < 0 || prefix > 32) return std::nullopt;
  return host::IPv4Route{std::string(p[0]), subnetMask(static_cast<int>(prefix))};
}

std::vector<std::string> TunnelDNSPolicy::matchDomains(const std::vector<std::string>& configMatchDomains) {
  std::vector<std::string> out;
  for (const auto& entry : configMatchDomains) {
    // Trimming, lower-casing and removing final dots come before the duplicate check, so " Lab. "
    // and "lab" become one entry, at the place of the first.
    std::string domain = trimmed(entry);
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty() || std::find(out.begin(), out.end(), domain) != out.end()) continue;
    out.push_back(std::move(domain));
  }
  // The result is never an empty list: with no usable entry it holds one empty string.
  if (out.empty()) out.emplace_back();
  return out;
}

tl::expected<host::NetworkSettings, CoreError> networkSettings(const api::TunnelConfig& config, bool admitGateway) {
  static const auto log = logging::logger("Datapath");
  host::NetworkSettings settings;
  settings.tunnel_remote_address = "127.0.0.1";
  auto split = splitAddress(config.address);
  if (!split) return tl::unexpected(split.error());
  host::IPv4Settings ipv4;
  ipv4.addresses = {split->first};
  ipv4.subnet_masks = {subnetMask(split->second)};
  // Routes from routers' DNS answers yield to the host's own; they are never a default route.
  const std::unordered_set<std::string_view> resolved(config.resolvedRoutes.begin(),
                                                      config.resolvedRoutes.end());
  for (const auto& route : config.routes) {
    if (route.find(':') != std::string::npos) {
      log->info("skipping IPv6 route (not a selectable gateway): {}", route);
      continue;
    }
    // The match is on exact text. resolvedRoutes only marks entries of routes; one listed there
    // alone is not added.
    const bool answered = resolved.contains(route);
    auto converted = ipv4Route(route, admitGateway && !answered);
    if (!converted) continue;
    if ((!admitGateway || answered) && converted->subnet_mask == "0.0.0.0") {
      if (!answered) log->info("skipping IPv4 default route (gateway capability disabled)");
      continue;
    }
    (answered ? ipv4.resolved_routes : ipv4.included_routes).push_back(std::move(*converted));
  }
  // Only included_routes can hold a default route by now, since a resolved one was dropped in the
  // loop. Without it settings.ipv6 stays unset.
  bool hasDefault = std::any_of(ipv4.included_routes.begin(), ipv4.included_routes.end(), [](const auto& r) {
    return r.destination == "0.0.0.0" && r.subnet_mask == "0.0.0.0";
  });
  settings.ipv4 = std::move(ipv4);
  if (admitGateway && hasDefault)
    settings.ipv6 = host::IPv6Settings{{"fd00::1"}, {128}, {host::IPv6Route::default_route()}};
  if (!config.dns.empty()) {
    host::DNSSettings dns;
    dns.servers = config.dns;
    if (!config.searchDomains.empty()) dns.search_domains = config.searchDomains;
    dns.match_domains = TunnelDNSPolicy::matchDomains(config.matchDomains);
    settings.dns = std::move(dns);
  }
  // Zero or a negative value leaves mtu as the settings object was constructed.
  if (config.mtu >= 1) settings.mtu = config.mtu;
  return settings;
}

}  // namespace orvane::provider
