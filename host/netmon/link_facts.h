// What the kernel says about the links of one network namespace: each link's kind, whether it
// runs, its addresses, and which links carry a default route of the main table. The path
// monitor, the interface census and the host DNS reader all start from these facts.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "host/netmon/rtnetlink.h"

namespace orvane::host {

// In the order the underlay protector names them.
enum class LinkKind { wifi, cellular, wired, loopback, other };
const char* to_string(LinkKind kind);

// ARPHRD_ETHER is wifi when sysfs has a "wireless" folder for it, else wired (veth included);
// ARPHRD_RAWIP is cellular; loopback is loopback; TUN, WireGuard, TAP and everything else are
// other, so they are never chosen as an underlay.
LinkKind classify_link(std::uint16_t arphrd_type, const std::string& info_kind,
                       bool has_wireless_folder);

struct LinkFact {
  std::uint32_t index = 0;
  std::string name;
  LinkKind kind = LinkKind::other;
  bool up = false;
  bool running = false;  // IFF_UP and IFF_RUNNING (a veth whose peer is down does not run)
  std::vector<std::string> ipv4;  // numeric addresses, no prefix
  std::vector<std::string> ipv6;  // numeric, link-local ones without their scope
};

struct DefaultRouteFact {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::uint32_t oif = 0;
  std::uint32_t priority = 0;
};

struct LinkFacts {
  std::vector<LinkFact> links;
  std::vector<DefaultRouteFact> default_routes;  // main table only

  const LinkFact* find(std::uint32_t index) const;
  const LinkFact* find(const std::string& name) const;
};

// Reads the facts over `socket` (in the socket's namespace); sysfs under `sys_class_net`
// decides wifi (the folder of the calling thread's namespace: keep them the same).
tl::expected<LinkFacts, rtnl::Error> read_link_facts(
    rtnl::Socket& socket, const std::filesystem::path& sys_class_net = "/sys/class/net");
tl::expected<LinkFacts, rtnl::Error> read_link_facts();

}  // namespace orvane::host
