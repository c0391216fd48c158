/*
 * Turns resolver file texts and link facts into one snapshot: nameserver addresses with a key
 * naming the network, or a failure. read_host_dns gathers the facts, leaving an optional unset
 * where a file cannot be read, and decode_host_dns works on those facts alone and decides what a
 * gap means. Decoding first settles which text supplies the servers, then which link is primary,
 * and ends at the first step that cannot be settled. A table ties each error to its user text and
 * its log token.
 */
#include "host/dns/host_dns_reader.h"

#include <sys/socket.h>

#include <array>

#include "lib/files/files.h"

namespace orvane::host {
namespace {

constexpr std::size_t kMaxFile = 64 * 1024;

struct ErrorEntry {
  HostDNSError error;
  std::string_view token;
  std::string_view text;
};

// The rows must stand in the order HostDNSError declares its values, because text and log_token
// use the value as the index: tunnel is 3 and picks the fourth row. host_dns_error_from_text
// searches the text column, so the texts must also stay distinct.
constexpr std::array<ErrorEntry, 6> kErrors{{
    {HostDNSError::unreadable, "unreadable",
     "Network DNS is unavailable or incomplete. Check your connection and try again."},
    {HostDNSError::empty, "empty",
     "No usable network DNS servers. Check your network DNS settings and try again."},
    {HostDNSError::unsupported, "unsupported",
     "The network DNS configuration is not supported. Check your network DNS settings."},
    {HostDNSError::tunnel, "tunnel-overlap",
     "Network DNS overlaps the VPN resolver. Check your network DNS settings."},
    {HostDNSError::ambiguous, "ambiguous-service",
     "Cannot identify an unambiguous underlying network DNS service. Check your network "
     "settings."},
    {HostDNSError::transitioning, "transitioning",
     "The network is changing. Wait for it to reconnect and try again."},
}};

HostDNSResolverSnapshot failed(HostDNSError error) { return {{}, {}, error}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::string_view text(HostDNSError error) { return kErrors[static_cast<std::size_t>(error)].text; }

std::string_view log_token(HostDNSError error) {
  return kErrors[static_cast<std::size_t>(error)].token;
}

std::optional<HostDNSError> host_dns_error_from_text(std::string_view text) {
  for (const auto& entry : kErrors)
    if (entry.text == text) return entry.error;
  return std::nullopt;
}

std::optional<std::vector<std::string>> nameservers(std::string_view text) {
  if (text.size() > kMaxFile) return std::nullopt;
  std::vector<std::string> servers;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos; the rest then becomes empty, which ends the loop
    // after this line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    line.remove_prefix(i);
    constexpr std::string_view keyword = "nameserver";
    // The keyword counts only with blank space after it, so "nameservers A" and a bare
    // "nameserver" are passed over. The length test has to come before the index into the line.
    if (line.substr(0, keyword.size()) != keyword || line.size() == keyword.size() ||
        !is_space(line[keyword.size()]))
      continue;
    line.remove_prefix(keyword.size());
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    // The value ends at blank space or a comment sign: "nameserver A#b" gives A. Nothing here
    // checks that it is an address.
    std::size_t n = 0;
    while (n < line.size() && !is_space(line[n]) && line[n] != '#' && line[n] != ';') ++n;
    if (n > 0) servers.emplace_back(line.substr(0, n));
  }
  return servers;
}

HostDNSResolverSnapshot decode_host_dns(const HostDNSFacts& facts) {
  // Which file's servers count: while ours is in place, the host's saved one.
  if (!facts.resolv_conf) return failed(HostDNSError::unreadable);
  const std::string* source = &*facts.resolv_conf;
  if (is_marked_resolv_conf(*source)) {
    if (!facts.saved_original) return failed(HostDNSError::unreadable);
    source = &*facts.saved_original;
  }
  auto servers = nameservers(*source);
  if (!servers) return failed(HostDNSError::unreadable);
  // Only a list of exactly the stub leads to the upstream file. The stub beside a second server is
  // kept as written.
  if (*servers == std::vector<std::string>{std::string(kResolvedStub)}) {
    if (!facts.resolved_upstream) return failed(HostDNSError::unreadable);
    servers = nameservers(*facts.resolved_upstream);
    if (!servers) return failed(HostDNSError::unreadable);
  }

  // The primary service: the one running link the main table's default routes use.
  std::vector<std::string> pieces;
  const LinkFact* primary = nullptr;
  // Each family settles on one running link. Several routes through the same link agree, while two
  // links within a family, or a different one per family, are ambiguous. A family without a usable
  // route is skipped, so a network with IPv4 alone still decodes.
  for (int family : {AF_INET, AF_INET6}) {
    const LinkFact* chosen = nullptr;
    for (const auto& route : facts.links.default_routes) {
      if (route.family != family) continue;
      const LinkFact* link = facts.links.find(route.oif);
      if (link == nullptr || !link->running) continue;
      if (chosen != nullptr && chosen != link) return failed(HostDNSError::ambiguous);
      chosen = link;
    }
    if (chosen == nullptr) continue;
    const auto& addresses = family == AF_INET ? chosen->ipv4 : chosen->ipv6;
    if (addresses.empty()) return failed(HostDNSError::unreadable);
    if (primary != nullptr && primary != chosen) return failed(HostDNSError::ambiguous);
    primary = chosen;
    std::string name = family == AF_INET ? "IPv4" : "IPv6";
    // With both families on eth0 the joined key reads "IPv4:eth0:eth0:A,B|IPv6:eth0:eth0:C", so a
    // change of link or of address changes the key.
    pieces.push_back(name + ":" + chosen->name + ":" + chosen->name + ":" + join(addresses, ","));
  }
  if (primary == nullptr) return failed(HostDNSError::empty);
  if (primary->kind != LinkKind::wired && primary->kind != LinkKind::wifi)
    return failed(HostDNSError::ambiguous);
  return {std::move(*servers), join(pieces, "|"), std::nullopt};
}

HostDNSResolverSnapshot read_host_dns(const ResolvConfWriter::Paths& paths,
                                      const std::filesystem::path& resolved_upstream) {
  HostDNSFacts facts;
  ResolvConfWriter writer(paths);
  // The file in place may be a link (resolved's stub): read what it names.
  std::error_code ec;
  // When the path does not resolve, resolv_conf stays unset and decoding reports unreadable.
  auto real = std::filesystem::canonical(paths.target, ec);
  if (!ec)
    if (auto text = files::read_capped(real, kMaxFile)) facts.resolv_conf = *text;
  // The saved copy is looked up only behind a marked file, the one case in which decoding consults
  // it.
  if (facts.resolv_conf && is_marked_resolv_conf(*facts.resolv_conf))
    if (auto saved = writer.saved_text()) facts.saved_original = *saved;
  if (auto upstream = files::read_capped(resolved_upstream, kMaxFile))
    facts.resolved_upstream = *upstream;
  auto links = read_link_facts();
  if (!links) return failed(HostDNSError::unreadable);
  facts.links = std::move(*links);
  return decode_host_dns(facts);
}

}  // namespace orvane::host
