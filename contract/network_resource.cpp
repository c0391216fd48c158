/*
 * Checks IPv4 route text and converts routed networks, with their domains, to and from JSON. The
 * route tests build on each other: isDefault splits off the prefix length and hands the address to
 * isAddress, which passes the dotted pieces one by one to isCanonicalOctet. The JSON functions
 * nest too, since a resource carries its domains as a list of DomainInfo.
 */
#include "contract/network_resource.h"

#include "contract/codecs.h"

namespace orvane::contract {
namespace IPv4RoutePrefix {
namespace {

bool isCanonicalOctet(std::string_view piece) {
  if (piece.empty() || piece.size() > 3) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  // A lone "0" passes, while "00" and "01" are refused, so each octet has one spelling.
  if (piece.size() > 1 && piece.front() == '0') return false;
  // At most three digits get here, so the value stays within 999; "256" builds 2, 25, 256 and is
  // refused.
  int value = 0;
  for (char c : piece) value = value * 10 + (c - '0');
  return value <= 255;
}

}  // namespace

bool isAddress(std::string_view text) noexcept {
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Counting first stops the scan at a fifth piece; a trailing dot leaves an empty piece, which
    // fails.
    if (++pieces > 4 || !isCanonicalOctet(piece)) return false;
    if (dot == std::string_view::npos) break;
    // At most the length of the text, so substr cannot throw out of this noexcept function.
    start = dot + 1;
  }
  return pieces == 4;
}

bool isDefault(std::string_view text) noexcept {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return text.substr(slash + 1) == "0" && isAddress(text.substr(0, slash));
}

}  // namespace IPv4RoutePrefix

DomainInfo readJson(Tag<DomainInfo>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  DomainInfo info;
  info.domain = object.required<std::string>("domain");
  info.resolvedIPs = object.required<std::vector<std::string>>("resolvedIPs");
  return info;
}

void writeJson(JsonOut& out, const DomainInfo& info) {
  ObjectWriter object(out);
  object.put("domain", info.domain);
  object.put("resolvedIPs", info.resolvedIPs);
}

NetworkResource readJson(Tag<NetworkResource>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  NetworkResource resource;
  resource.name = object.required<std::string>("name");
  resource.network = object.required<std::string>("network");
  resource.peer = object.optional<std::string>("peer");
  resource.status = object.required<NetworkResource::Status>("status");
  // The writer puts out this member and domains even at their defaults, though the reader can do
  // without them.
  resource.selected = object.optionalOr<bool>("selected", false);
  resource.domains = object.optionalOr<std::vector<DomainInfo>>("domains", {});
  return resource;
}

void writeJson(JsonOut& out, const NetworkResource& resource) {
  ObjectWriter object(out);
  object.put("name", resource.name);
  object.put("network", resource.network);
  object.putOptional("peer", resource.peer);
  object.put("status", resource.status);
  object.put("selected", resource.selected);
  object.put("domains", resource.domains);
}

ORVANE_CONTRACT_JSON(DomainInfo)
ORVANE_CONTRACT_JSON(NetworkResource)
ORVANE_CONTRACT_JSON(NetworkResource::Status)

}  // namespace orvane::contract
