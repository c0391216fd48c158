/*
 * Takes a census of one named link over a route socket and marks sockets for the routing rules to
 * tell apart. A snapshot passes cheap checks on kind and name, then a link request that confirms
 * index, name and flags, then an address dump whose entries become keys through address_key. The
 * route socket is kept between calls under a lock and dropped after a failed exchange, so the next
 * call opens a new one. Marking shares no state with the census and works on the caller's
 * descriptor alone.
 */
#include "host/netmon/underlay.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "host/netmon/rtnetlink.h"

namespace orvane::host {

std::optional<std::string> address_key(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  socklen_t length;
  if (address->sa_family == AF_INET)
    length = sizeof(sockaddr_in);
  else if (address->sa_family == AF_INET6)
    length = sizeof(sockaddr_in6);
  else
    return std::nullopt;
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address bytes without asking a name server.
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return std::nullopt;
  std::string text(host);
  // A link-local address may be printed with its scope: "fe80::1%eth0" is cut to "fe80::1" and
  // gives the key "6:fe80::1".
  if (auto scope = text.find('%'); scope != std::string::npos) text.resize(scope);
  if (address->sa_family == AF_INET6) {
    if (text == "::" || text == "::1") return std::nullopt;
    return "6:" + text;
  }
  if (text == "0.0.0.0" || text.rfind("127.", 0) == 0) return std::nullopt;
  return "4:" + text;
}

// Defined here, where rtnl::Socket is a complete type, because destroying the unique_ptr member
// needs its destructor.
SystemInterfaceCensus::SystemInterfaceCensus() = default;
SystemInterfaceCensus::~SystemInterfaceCensus() = default;

std::optional<InterfaceSnapshot> SystemInterfaceCensus::snapshot(const std::string& name,
                                                                 LinkKind kind) {
  if (kind != LinkKind::wifi && kind != LinkKind::cellular && kind != LinkKind::wired)
    return std::nullopt;
  // IFNAMSIZ counts the closing NUL, so a name of exactly that length is already too long.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  for (const char* prefix : {"lo", "utun", "ipsec"})
    if (name.rfind(prefix, 0) == 0) return std::nullopt;
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;

  // Held until the function returns: both exchanges use the one socket, and two threads reading
  // from it could take each other's answers.
  std::lock_guard guard(lock_);
  if (!socket_) {
    auto opened = rtnl::Socket::open(0, 2000);
    if (!opened) return std::nullopt;
    socket_ = std::make_unique<rtnl::Socket>(std::move(*opened));
    // The result is not checked, since the address callback compares ifa_index itself: a kernel
    // without this option only sends a longer dump.
    int on = 1;
    // The kernel then filters the address dump by link itself.
    ::setsockopt(socket_->fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
  }
  InterfaceSnapshot snapshot{name, index, kind, {}};
  // Set by the link callback and judged at the end, because an exchange can succeed without any
  // message that matches.
  bool matched = false, running = false, loopback = false;
  // A single get ends with its acknowledgement, as a dump ends with DONE.
  rtnl::Message get_link(RTM_GETLINK, NLM_F_ACK);
  get_link.header<ifinfomsg>().ifi_index = static_cast<int>(index);
  get_link.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  auto link_ok = socket_->dump(std::move(get_link), [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    if (static_cast<unsigned>(info->ifi_index) != index) return;
    std::string current;
    rtnl::for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr& a) {
      if (a.rta_type == IFLA_IFNAME) current = rtnl::string_payload(a);
    });
    // The index may have been reused by another link since the name was looked up.
    if (current != name) return;
    matched = true;
    loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    // IFF_UP is the administrator's setting and IFF_RUNNING the operational state; a port switched
    // on with no cable has only the first.
    running = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  });
  if (!link_ok) {
    // A broken-off exchange may leave answers queued, which a later request should not meet.
    socket_.reset();
    return std::nullopt;
  }
  rtnl::Message get_addrs(RTM_GETADDR, NLM_F_DUMP);
  get_addrs.header<ifaddrmsg>().ifa_index = index;
  auto addrs_ok = socket_->dump(std::move(get_addrs), [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    if (info->ifa_index != index) return;
    std::optional<std::string> local, address;
    rtnl::for_each_attribute(h, sizeof(ifaddrmsg), [&](const rtattr& a) {
      if (a.rta_type != IFA_LOCAL && a.rta_type != IFA_ADDRESS) return;
      auto bytes = rtnl::payload(a);
      sockaddr_storage s{};
      // The size is compared before the copy, so an attribute of unexpected length is skipped and
      // never read past its end.
      if (info->ifa_family == AF_INET && bytes.size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, bytes.data(), 4);
      } else if (info->ifa_family == AF_INET6 && bytes.size() == 16) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, bytes.data(), 16);
      } else {
        return;
      }
      (a.rta_type == IFA_LOCAL ? local : address) = address_key(reinterpret_cast<sockaddr*>(&s));
    });
    // A point-to-point link's IFA_ADDRESS is the peer; its own address is IFA_LOCAL.
    if (auto key = local ? local : address) snapshot.addresses.insert(*key);
  });
  if (!addrs_ok) {
    socket_.reset();
    return std::nullopt;
  }
  if (!matched || loopback || !running || snapshot.addresses.empty()) return std::nullopt;
  return snapshot;
}

bool mark_socket(int fd, std::uint32_t interface_index, std::uint32_t mark) {
  // The index serves only as proof that an underlay is known; it is not attached to the socket.
  if (fd < 0 || interface_index == 0) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != sizeof type)
    return false;
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return false;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  // Also reports the family of a socket that has not been bound yet.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  std::uint32_t read_back = 0;
  socklen_t read_length = sizeof read_back;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &read_back, &read_length) != 0) return false;
  return read_length == sizeof read_back && read_back == mark;
}

}  // namespace orvane::host
