// The tunnel's network settings as the provider hands them over: the IPv4 address with its
// routes, the IPv6 settings a default route brings, DNS and the MTU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::host {

struct IPv4Route {
  std::string destination;  // dotted quad
  std::string subnet_mask;  // dotted quad, contiguous
  static IPv4Route default_route() { return {"0.0.0.0", "0.0.0.0"}; }
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destination;
  int prefix_length = 0;
  static IPv6Route default_route() { return {"::", 0}; }
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;
  std::vector<IPv4Route> included_routes;
  // Routes the tunnel carries only where the host has no route of its own (bar its default):
  // those learnt from routers' DNS answers, which must never take the host's traffic.
  std::vector<IPv4Route> resolved_routes = {};
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> network_prefix_lengths;
  std::vector<IPv6Route> included_routes;
  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  std::optional<std::vector<std::string>> search_domains;
  // Kept for the record: the system resolver file cannot narrow DNS to these domains, so the
  // tunnel's resolver answers every name and forwards what is not the organisation's.
  std::vector<std::string> match_domains;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct NetworkSettings {
  std::string tunnel_remote_address = "127.0.0.1";
  std::optional<IPv4Settings> ipv4;
  std::optional<IPv6Settings> ipv6;
  std::optional<DNSSettings> dns;
  std::optional<int> mtu;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

}  // namespace orvane::host
