/*
 * Three kinds of rtnetlink dump over one socket build a snapshot of a network namespace: links
 * first, then addresses, then default routes for IPv4 and IPv6. The order matters because
 * addresses are attached by index to links already collected. Link kinds come from the hardware
 * type, the driver kind and a sysfs lookup. A failed dump ends the read with its error, so callers
 * get a snapshot from completed dumps or none at all.
 */
#include "host/netmon/link_facts.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <net/if.h>

#include <system_error>

namespace orvane::host {
namespace {

#ifndef ARPHRD_RAWIP
// The kernel reports this number in ifi_type whether or not the build's headers define the name.
constexpr std::uint16_t kArphrdRawIp = 519;
#else
constexpr std::uint16_t kArphrdRawIp = ARPHRD_RAWIP;
#endif

// The name is joined to a sysfs path below, so it must be a single path component. IFNAMSIZ counts
// the terminating NUL, which leaves 15 characters at most.
bool sane_ifname(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos &&
         name != "." && name != "..";
}

// The length is checked before inet_ntop, which reads 4 or 16 bytes according to the family alone.
// Another family or length gives an empty string, which the caller takes as no address.
std::string address_text(int family, std::span<const std::uint8_t> bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if ((family == AF_INET && bytes.size() == 4) || (family == AF_INET6 && bytes.size() == 16))
    if (::inet_ntop(family, bytes.data(), text, sizeof text) != nullptr) return text;
  return {};
}

}  // namespace

const char* to_string(LinkKind kind) {
  switch (kind) {
    case LinkKind::wifi: return "wifi";
    case LinkKind::cellular: return "cellular";
    case LinkKind::wired: return "wired";
    case LinkKind::loopback: return "loopback";
    case LinkKind::other: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "other";
}

// The wireless folder counts only for Ethernet-type links that are not tunnels: type ARPHRD_ETHER
// with kind "tun" is other even if the folder exists, while with an empty kind it is wifi or
// wired.
LinkKind classify_link(std::uint16_t arphrd_type, const std::string& info_kind,
                       bool has_wireless_folder) {
  if (arphrd_type == ARPHRD_LOOPBACK) return LinkKind::loopback;
  if (arphrd_type == kArphrdRawIp) return LinkKind::cellular;
  if (arphrd_type == ARPHRD_ETHER) {
    // A TAP device is an Ethernet link of the tun driver: a tunnel, not an uplink.
    if (info_kind == "tun" || info_kind == "wireguard") return LinkKind::other;
    return has_wireless_folder ? LinkKind::wifi : LinkKind::wired;
  }
  return LinkKind::other;
}

// The pointer goes into `links`, so it is good only until that vector changes or the facts are
// destroyed. Null means no such link.
const LinkFact* LinkFacts::find(std::uint32_t index) const {
  for (const auto& l : links)
    if (l.index == index) return &l;
  return nullptr;
}

const LinkFact* LinkFacts::find(const std::string& name) const {
  for (const auto& l : links)
    if (l.name == name) return &l;
  return nullptr;
}

tl::expected<LinkFacts, rtnl::Error> read_link_facts(rtnl::Socket& socket,
                                                     const std::filesystem::path& sys_class_net) {
  LinkFacts facts;
  rtnl::Message links(RTM_GETLINK, NLM_F_DUMP);
  links.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  auto ok = socket.dump(std::move(links), [&](const nlmsghdr& h) {
    // The length is checked before the cast, since a shorter message would not hold a whole
    // ifinfomsg.
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    LinkFact link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.running = link.up && (info->ifi_flags & IFF_RUNNING) != 0;
    // Attributes come in no order this code relies on, so name and kind are gathered first and the
    // link is classified after the walk.
    std::string info_kind;
    rtnl::for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr& a) {
      if (a.rta_type == IFLA_IFNAME) link.name = rtnl::string_payload(a);
      if (a.rta_type == IFLA_LINKINFO)
        rtnl::for_each_nested(a, [&](const rtattr& n) {
          if (n.rta_type == IFLA_INFO_KIND) info_kind = rtnl::string_payload(n);
        });
    });
    if (!sane_ifname(link.name)) return;
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; the link then counts as having
    // no wireless folder.
    bool wireless = std::filesystem::exists(sys_class_net / link.name / "wireless", ec);
    link.kind = classify_link(info->ifi_type, info_kind, wireless);
    facts.links.push_back(std::move(link));
  });
  if (!ok) return tl::unexpected(ok.error());

  rtnl::Message addrs(RTM_GETADDR, NLM_F_DUMP);
  addrs.header<ifaddrmsg>().ifa_family = AF_UNSPEC;
  ok = socket.dump(std::move(addrs), [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    std::string local, address;
    rtnl::for_each_attribute(h, sizeof(ifaddrmsg), [&](const rtattr& a) {
      if (a.rta_type == IFA_LOCAL) local = address_text(info->ifa_family, rtnl::payload(a));
      if (a.rta_type == IFA_ADDRESS) address = address_text(info->ifa_family, rtnl::payload(a));
    });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins. IPv6 addresses usually carry only IFA_ADDRESS, which is then used.
    const std::string& text = local.empty() ? address : local;
    if (text.empty()) return;
    // An address whose link was skipped above, or appeared after the link dump, matches nothing
    // and is dropped.
    for (auto& l : facts.links)
      if (l.index == info->ifa_index)
        (info->ifa_family == AF_INET ? l.ipv4 : l.ipv6).push_back(text);
  });
  if (!ok) return tl::unexpected(ok.error());

  for (int family : {AF_INET, AF_INET6}) {
    rtnl::Message routes(RTM_GETROUTE, NLM_F_DUMP);
    routes.header<rtmsg>().rtm_family = static_cast<unsigned char>(family);
    ok = socket.dump(std::move(routes), [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      // A destination length of 0 is what makes a route a default route.
      if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
      // rtm_table has only eight bits, so RTA_TABLE, when present, replaces it; a table numbered
      // 1000 can be told from the main one only that way.
      std::uint32_t table = rt->rtm_table;
      DefaultRouteFact route{family, 0, 0};
      rtnl::for_each_attribute(h, sizeof(rtmsg), [&](const rtattr& a) {
        if (a.rta_type == RTA_TABLE) table = rtnl::u32_payload(a);
        if (a.rta_type == RTA_OIF) route.oif = rtnl::u32_payload(a);
        if (a.rta_type == RTA_PRIORITY) route.priority = rtnl::u32_payload(a);
      });
      // A route without RTA_OIF still has oif 0 and is passed over. One without RTA_PRIORITY keeps
      // priority 0, the most preferred.
      if (table == RT_TABLE_MAIN && route.oif != 0) facts.default_routes.push_back(route);
    });
    if (!ok) return tl::unexpected(ok.error());
  }
  return facts;
}

tl::expected<LinkFacts, rtnl::Error> read_link_facts() {
  auto socket = rtnl::Socket::open();
  if (!socket) return tl::unexpected(socket.error());
  return read_link_facts(*socket);
}

}  // namespace orvane::host
